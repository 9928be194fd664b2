// The single-copy event's name and claim: one name per program file however Windows spells it,
// another for a file in another folder; a second claim asks the first copy to the front and
// yields, unless the replacement script handed the program over.
#include "shell/single_copy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "shell/scoped_handle.h"

namespace {

TEST(SingleCopy, NameTable) {
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        bool same;
    } cases[] = {
        {L"C:\\Games\\Tilvoro\\tilvoro.exe", L"C:\\Games\\Tilvoro\\tilvoro.exe", true},
        {L"C:\\Games\\Tilvoro\\tilvoro.exe", L"c:\\GAMES\\tilvoro\\TILVORO.EXE", true},
        {L"C:\\Spiele\\\u00c4rger\\tilvoro.exe", L"C:\\SPIELE\\\u00e4RGER\\tilvoro.exe", true},
        {L"C:\\\u0418\u0433\u0440\u0430\\tilvoro.exe", L"C:\\\u0438\u0433\u0440\u0430\\tilvoro.exe", true},
        {L"C:\\Games\\Tilvoro\\tilvoro.exe", L"C:\\Games\\Tilvoro2\\tilvoro.exe", false},
        {L"C:\\Games\\Tilvoro\\tilvoro.exe", L"D:\\Games\\Tilvoro\\tilvoro.exe", false},
        {L"C:\\Games\\Tilvoro\\tilvoro.exe", L"C:\\Games\\Tilvoro\\tilvoro2.exe", false},
    };
    for (const auto& c : cases) {
        const std::wstring a = MakeSingleCopyName(c.a);
        EXPECT_EQ(a == MakeSingleCopyName(c.b), c.same);
        // A name the system takes for an object: in the session's namespace, short, one backslash.
        EXPECT_EQ(a.compare(0, 6, L"Local\\"), 0);
        EXPECT_EQ(a.find(L'\\', 6), std::wstring::npos);
        EXPECT_LT(a.size(), static_cast<size_t>(MAX_PATH));
    }
}

TEST(SingleCopy, ShortAndLongFormsNameOneFile) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring path = std::wstring(temp) + L"tilvoro single copy " +
                              std::to_wstring(GetCurrentProcessId()) + L" program.exe";
    {
        const KernelHandle file(
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(file);
    }
    wchar_t shortPath[MAX_PATH];
    const DWORD length = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
    const std::wstring longName = MakeSingleCopyName(path);
    const std::wstring shortName = MakeSingleCopyName(shortPath);
    DeleteFileW(path.c_str());
    ASSERT_GT(length, 0u);
    ASSERT_NE(std::wstring(shortPath), path) << "no short form here";
    EXPECT_EQ(shortName, longName);
}

TEST(SingleCopy, LaterClaimAsksTheFirstToTheFront) {
    const std::wstring program = L"C:\\single copy test\\" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    ASSERT_TRUE(ClaimSingleCopy(program, false));
    const HANDLE first = GetSingleCopyHandle();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(ClaimSingleCopy(program, false));
    EXPECT_EQ(GetSingleCopyHandle(), first);
    // One request, taken once.
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Another folder's program is a copy of its own; the script's program takes over.
    EXPECT_TRUE(ClaimSingleCopy(
        L"C:\\single copy test\\other\\" + std::to_wstring(GetCurrentProcessId()) + L".exe", false));
    EXPECT_TRUE(ClaimSingleCopy(program, true));
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace

// The single-copy objects' name and claim: one name per folder and file name however a path
// reaches them (case, the short form, another drive letter) and whichever file stands under the
// name, another for another folder or name; a later claim is answered by the running copy and
// yields; a start during a replacement leaves its request for the program the script starts, which
// takes the script's event over; objects closed to this start stand for a copy that runs.
#include "shell/single_copy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "shell/scoped_handle.h"

namespace {

std::wstring UniqueText() {
    return std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount64());
}

bool WriteEmptyFile(const std::wstring& path) {
    const KernelHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    return file.valid();
}

// The same folder through another drive letter: Wine's Z: drive, which maps the whole file system,
// or elsewhere a drive letter made for it as subst makes one.
std::wstring PathOnAnotherDrive(const std::wstring& folder) {
    using ToUnixName = char*(CDECL*)(const wchar_t*);
    const auto toUnixName = reinterpret_cast<ToUnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnixName == nullptr) {
        return DefineDosDeviceW(0, L"T:", folder.c_str()) ? std::wstring(L"T:") : std::wstring();
    }
    char* unixName = toUnixName(folder.c_str());
    if (unixName == nullptr) return std::wstring();
    std::wstring path = L"Z:";
    for (const char* c = unixName; *c != '\0'; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    HeapFree(GetProcessHeap(), 0, unixName);
    return path;
}

TEST(SingleCopy, NameTable) {
    // Folders that do not exist: their paths stand in for their identities.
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
    // Without a folder there is nothing to name.
    EXPECT_EQ(MakeSingleCopyName(L"tilvoro.exe"), L"");
}

TEST(SingleCopy, EveryPathToOneFolderAndNameGivesOneName) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // Blanks give the folder a short form of its own.
    const std::wstring folder = std::wstring(temp) + L"tilvoro single copy " + UniqueText();
    const std::wstring elsewhere = folder + L" elsewhere";
    const std::wstring program = folder + L"\\Tilvoro Program.exe";
    const std::wstring update = folder + L"\\update.tmp";
    const std::wstring sameFolderLink = folder + L"\\linked.exe";
    const std::wstring otherFolderLink = elsewhere + L"\\Tilvoro Program.exe";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(elsewhere.c_str(), nullptr));
    ASSERT_TRUE(WriteEmptyFile(program));
    ASSERT_TRUE(CreateHardLinkW(sameFolderLink.c_str(), program.c_str(), nullptr));
    ASSERT_TRUE(CreateHardLinkW(otherFolderLink.c_str(), program.c_str(), nullptr));
    wchar_t shortPath[MAX_PATH] = {};
    const DWORD shortLength = GetShortPathNameW(program.c_str(), shortPath, MAX_PATH);
    const std::wstring otherDrive = PathOnAnotherDrive(folder);
    const std::wstring name = MakeSingleCopyName(program);

    const struct {
        std::wstring path;
        bool same;
    } cases[] = {
        {shortPath, true},
        {otherDrive + L"\\Tilvoro Program.exe", true},
        {otherDrive + L"\\TILVORO PROGRAM.EXE", true},
        // Another name for the same file is another program, in this folder or another one.
        {sameFolderLink, false},
        {otherFolderLink, false},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeSingleCopyName(c.path) == name, c.same) << c.path;
    // The update's move puts another file under the name: the name stays.
    const bool written = WriteEmptyFile(update);
    const bool moved = MoveFileExW(update.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING);
    const std::wstring afterMove = MakeSingleCopyName(program);

    if (otherDrive == L"T:") DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"T:", nullptr);
    for (const std::wstring& file : {program, sameFolderLink, otherFolderLink}) DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
    RemoveDirectoryW(elsewhere.c_str());
    ASSERT_GT(shortLength, 0u);
    ASSERT_NE(std::wstring(shortPath), program) << "no short form here";
    ASSERT_FALSE(otherDrive.empty()) << "no other drive";
    ASSERT_TRUE(written && moved);
    EXPECT_EQ(afterMove, name);
}

TEST(SingleCopy, LaterClaimIsAnsweredAndYields) {
    constexpr UINT kRequest = WM_APP + 7;
    const std::wstring program = L"C:\\single copy test\\" + UniqueText() + L".exe";
    ASSERT_TRUE(ClaimSingleCopy(program, false));
    const HANDLE first = GetSingleCopyHandle();
    ASSERT_NE(first, nullptr);
    // The running copy's main window, to bring forward, and its watch's target; message-only, as
    // this test runs without a display.
    HWND mainWindow =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    HWND target = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(mainWindow, nullptr);
    ASSERT_NE(target, nullptr);
    StartSingleCopyWatch(target, kRequest);

    std::atomic<int> later{-1};
    std::thread laterStart([&] { later = ClaimSingleCopy(program, false) ? 1 : 0; });
    int answered = 0;
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (later == -1 && GetTickCount64() < deadline) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == kRequest) {
                BringProgramToFront(mainWindow);
                ++answered;
            }
            DispatchMessageW(&message);
        }
    }
    laterStart.join();
    EXPECT_EQ(later, 0);
    EXPECT_EQ(answered, 1);
    // Another folder's program is a copy of its own.
    EXPECT_TRUE(ClaimSingleCopy(L"C:\\single copy test\\other\\" + UniqueText() + L".exe", false));
    EXPECT_NE(GetSingleCopyHandle(), first);
    DestroyWindow(target);
    DestroyWindow(mainWindow);
}

TEST(SingleCopy, StartDuringTheReplacementLeavesItsRequest) {
    const std::wstring program = L"C:\\single copy test\\replaced " + UniqueText() + L".exe";
    // The script's interpreter holds the event of a program that is gone.
    const KernelHandle scriptEvent(CreateEventW(nullptr, FALSE, FALSE, MakeSingleCopyName(program).c_str()));
    ASSERT_TRUE(scriptEvent);
    EXPECT_FALSE(ClaimSingleCopy(program, false));
    EXPECT_EQ(WaitForSingleObject(scriptEvent.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(ClaimSingleCopy(program, false));
    // The program the script starts takes the event over, the pending request with it.
    EXPECT_TRUE(ClaimSingleCopy(program, true));
    EXPECT_EQ(WaitForSingleObject(GetSingleCopyHandle(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(scriptEvent.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(SingleCopy, ObjectsClosedToThisStartStandForARunningCopy) {
    // As an elevated copy's objects are to a start without elevation: an empty access list.
    const std::wstring program = L"C:\\single copy test\\elevated " + UniqueText() + L".exe";
    SECURITY_DESCRIPTOR descriptor;
    ACL emptyList;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(InitializeAcl(&emptyList, sizeof(emptyList), ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &emptyList, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
    const KernelHandle closedEvent(
        CreateEventW(&attributes, FALSE, FALSE, MakeSingleCopyName(program).c_str()));
    ASSERT_TRUE(closedEvent);
    EXPECT_FALSE(ClaimSingleCopy(program, false));
}

}  // namespace

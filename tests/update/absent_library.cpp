// A library that the test release imports and no run folder holds.
extern "C" __declspec(dllexport) int GetAbsentValue() {
    return 1;
}

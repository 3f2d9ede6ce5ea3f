#pragma once
// Finding the event server processes that COM starts, and reading their processor time.
#include <windows.h>

#include <optional>
#include <vector>

namespace vxtest {

// Processor time (user and kernel) that a process has used so far, in 100 ns units. Read from the
// system's process list: GetProcessTimes gives zeros for other processes under Wine.
std::optional<ULONGLONG> processorTime(DWORD pid);

// Notes the processes of one program that run now, so that those started later can be told apart.
class ProcessSpotter {
public:
    explicit ProcessSpotter(wchar_t const* exeName);
    ~ProcessSpotter();  // closes the handles it opened
    ProcessSpotter(ProcessSpotter const&) = delete;
    ProcessSpotter& operator=(ProcessSpotter const&) = delete;

    // Looks once for processes started since construction and opens them; returns how many
    // have been found in all.
    size_t look();
    // Looks until at least `count` new processes have been found or timeoutMs has passed.
    size_t waitForNew(size_t count, DWORD timeoutMs);
    struct Spotted {
        DWORD pid;
        HANDLE process;
    };
    std::vector<Spotted> const& spotted() const { return m_spotted; }
    // Waits for every spotted process to end; true when all did within timeoutMs. Exit codes of
    // those that ended go to `exitCodes` (in spotted order; still running: STILL_ACTIVE).
    bool waitAll(DWORD timeoutMs, std::vector<DWORD>* exitCodes);

private:
    wchar_t const* m_exeName;
    std::vector<DWORD> m_before;
    std::vector<Spotted> m_spotted;
};

}  // namespace vxtest

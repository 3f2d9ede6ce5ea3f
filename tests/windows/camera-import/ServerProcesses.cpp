/*
 * Reads each process's processor time from the system's process list, and tracks the processes of
 * one program that appear after a snapshot. A ProcessSpotter takes its snapshot when it is built.
 * look, called alone or through the 10 ms polling of waitForNew, opens handles to newcomers.
 * waitAll waits on those handles in the order they were found, and the destructor closes them.
 */
#include "ServerProcesses.h"

#include "TestSupport.h"

#include <winternl.h>

#include <algorithm>

namespace vxtest {

std::optional<ULONGLONG> processorTime(DWORD pid)
{
    using Query = NTSTATUS(NTAPI*)(SYSTEM_INFORMATION_CLASS, void*, ULONG, ULONG*);
    // Resolved once, on the first call, and kept for later calls.
    static Query const query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return std::nullopt;
    std::vector<BYTE> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        NTSTATUS const status =
            query(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        // Any failing status grows the buffer: 64 KiB, then the larger of double and needed, and
        // so on. Once the buffer has reached 64 MiB and the call still fails, it gives up.
        if (status == 0)
            break;
        if (buffer.size() >= (1u << 26))
            return std::nullopt;
        buffer.resize(std::max<size_t>(buffer.size() * 2, needed));
    }
    // The entries form a chain: each NextEntryOffset is relative to its own entry, and 0 marks the
    // last one.
    for (size_t offset = 0;;) {
        auto const* info = reinterpret_cast<SYSTEM_PROCESS_INFORMATION const*>(buffer.data() + offset);
        if (reinterpret_cast<ULONG_PTR>(info->UniqueProcessId) == pid)
            return static_cast<ULONGLONG>(info->UserTime.QuadPart + info->KernelTime.QuadPart);
        if (info->NextEntryOffset == 0)
            return std::nullopt;
        offset += info->NextEntryOffset;
    }
}

ProcessSpotter::ProcessSpotter(wchar_t const* exeName) : m_exeName(exeName), m_before(processIdsNamed(exeName))
{
}

ProcessSpotter::~ProcessSpotter()
{
    for (Spotted const& s : m_spotted)
        CloseHandle(s.process);
}

size_t ProcessSpotter::look()
{
    for (DWORD pid : processIdsNamed(m_exeName)) {
        // A pid is known if it ran at construction or was already spotted, so each process is
        // opened at most once.
        bool const known = std::find(m_before.begin(), m_before.end(), pid) != m_before.end() ||
                           std::any_of(m_spotted.begin(), m_spotted.end(),
                                       [pid](Spotted const& s) { return s.pid == pid; });
        if (known)
            continue;
        // A process that cannot be opened is not recorded, so the next look tries it again.
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process != nullptr)
            m_spotted.push_back({pid, process});
    }
    return m_spotted.size();
}

size_t ProcessSpotter::waitForNew(size_t count, DWORD timeoutMs)
{
    ULONGLONG const deadline = GetTickCount64() + timeoutMs;
    while (look() < count && GetTickCount64() < deadline)
        Sleep(10);
    return m_spotted.size();
}

bool ProcessSpotter::waitAll(DWORD timeoutMs, std::vector<DWORD>* exitCodes)
{
    ULONGLONG const deadline = GetTickCount64() + timeoutMs;
    bool all = true;
    exitCodes->clear();
    for (Spotted const& s : m_spotted) {
        ULONGLONG const now = GetTickCount64();
        // One deadline covers all processes: each wait gets what remains, and once that is spent
        // the later processes are only checked with a zero wait.
        DWORD const left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        // The wait is evaluated first so that every process is still waited on after one has timed
        // out.
        all = WaitForSingleObject(s.process, left) == WAIT_OBJECT_0 && all;
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(s.process, &code);
        exitCodes->push_back(code);
    }
    return all;
}

}  // namespace vxtest

/*
 * Starts child processes for tests, either with captured pipes or with no handles at all, waits
 * for them and collects what they wrote. ChildProcess owns a heap State holding the process
 * handles, the write end of the child's input and one PipeReader thread for each output pipe.
 * start creates the pipes and the process under a shared lock, wait reaps the readers once the
 * process ends, and the destructor kills a running child before releasing everything. runProcess
 * does all of this in one call and also times the run. The file further keeps a table of named
 * child scenarios, builds the command line that restarts this executable for one of them, and
 * lists processes by executable name.
 */
#include "TestSupport.h"

#include <tlhelp32.h>

#include <map>
#include <mutex>
#include <string>

namespace vxtest {

namespace {

// Children of the harness inherit their own pipe ends only: handles are inheritable just
// while one child is being created, and children are created one at a time.
std::mutex& creationLock()
{
    // The function-local static is built on first use, so it exists even for callers that run
    // before main.
    static std::mutex lock;
    return lock;
}

// Drains one pipe on a thread of its own, so that a child filling both pipes never blocks.
struct PipeReader {
    HANDLE pipe = nullptr;
    HANDLE thread = nullptr;
    std::mutex lock;
    std::string data;

    static DWORD WINAPI run(void* parameter)
    {
        auto* self = static_cast<PipeReader*>(parameter);
        char buffer[4096];
        DWORD read = 0;
        // The loop ends when ReadFile fails, as it does once every write end is closed, or when it
        // returns zero bytes.
        while (ReadFile(self->pipe, buffer, sizeof buffer, &read, nullptr) && read != 0) {
            std::lock_guard<std::mutex> guard(self->lock);
            self->data.append(buffer, read);
        }
        return 0;
    }

    bool start(HANDLE readEnd)
    {
        pipe = readEnd;
        // The thread receives this, so the PipeReader must stay where it is until finish returns
        // true.
        thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
        return thread != nullptr;
    }

    // True when the thread has ended. A grandchild that inherited the write end keeps the pipe
    // open after the child has gone: the read is then cancelled.
    bool finish()
    {
        if (!thread)
            return true;
        if (WaitForSingleObject(thread, 5000) == WAIT_TIMEOUT) {
            // Cancels the ReadFile the thread is blocked in, so that it fails and the thread ends.
            CancelSynchronousIo(thread);
            if (WaitForSingleObject(thread, 2000) == WAIT_TIMEOUT)
                return false;
        }
        CloseHandle(thread);
        thread = nullptr;
        return true;
    }

    std::string text()
    {
        std::lock_guard<std::mutex> guard(lock);
        return data;
    }

    ~PipeReader()
    {
        // The pipe handle is closed only here; the State holding it is deleted only after both
        // reader threads have ended.
        if (pipe)
            CloseHandle(pipe);
    }
};

void closeIfSet(HANDLE& handle)
{
    // Accepts both null and INVALID_HANDLE_VALUE as having no handle, and clears the variable so
    // that a second call does nothing.
    if (handle && handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = nullptr;
}

// A pipe whose child end alone is inheritable.
bool makePipe(HANDLE* readEnd, HANDLE* writeEnd, bool childReads)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(readEnd, writeEnd, &inheritable, 0))
        return false;
    // Only the child's end stays inheritable. For the input pipe the child reads, so the write end
    // is the one kept back; for output the read end is kept.
    SetHandleInformation(childReads ? *writeEnd : *readEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

struct ChildProcess::State {
    PROCESS_INFORMATION info = {};
    HANDLE inputWrite = nullptr;  // held open so that a child reading its input blocks
    PipeReader out;
    PipeReader err;
    // Set once the readers have been reaped, so that wait reaps them only once.
    bool finished = false;

    // Returns false when a reader thread could not be stopped (the state must then be leaked).
    bool finishReaders()
    {
        bool outDone = out.finish();
        bool errDone = err.finish();
        bool done = outDone && errDone;
        // Closing the input write end gives the child end-of-file if it is still reading.
        closeIfSet(inputWrite);
        return done;
    }
};

ChildProcess::~ChildProcess()
{
    if (!m_state)
        return;
    // The child is killed first, so its write ends close and the readers reach end-of-file.
    if (running())
        kill();
    bool readersDone = m_state->finishReaders();
    closeIfSet(m_state->info.hProcess);
    closeIfSet(m_state->info.hThread);
    // When a reader thread could not be stopped, the State stays allocated because that thread
    // still uses it.
    if (readersDone)
        delete m_state;
    m_state = nullptr;
}

bool ChildProcess::start(std::wstring const& commandLine, StdHandles handles, wchar_t const* workingDirectory)
{
    // A ChildProcess starts at most one process; a second call to start returns false.
    if (m_state)
        return false;
    m_state = new State;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    BOOL inherit = FALSE;
    DWORD flags = 0;
    HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
    HANDLE outRead = nullptr, errRead = nullptr;

    std::wstring mutableLine = commandLine;
    // CreateProcessW may write into the command line, so it gets a mutable copy with an explicit
    // terminator.
    mutableLine.push_back(L'\0');

    // The lock is held until start returns, covering pipe creation and CreateProcessW, so that no
    // other child inherits these pipe ends.
    std::lock_guard<std::mutex> guard(creationLock());
    if (handles == StdHandles::Captured) {
        // When any pipe fails, every end made so far is closed, except inputWrite, which the
        // destructor closes.
        if (!makePipe(&childIn, &m_state->inputWrite, true) || !makePipe(&outRead, &childOut, false) ||
            !makePipe(&errRead, &childErr, false)) {
            closeIfSet(childIn);
            closeIfSet(childOut);
            closeIfSet(childErr);
            closeIfSet(outRead);
            closeIfSet(errRead);
            return false;
        }
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = childErr;
        inherit = TRUE;
        // CREATE_NO_WINDOW gives a console program no visible window while its handles are pipes.
        flags = CREATE_NO_WINDOW;
    } else {
        // Null handles and no console: what a program started from the Shell has.
        flags = DETACHED_PROCESS;
    }

    BOOL created = CreateProcessW(nullptr, &mutableLine[0], nullptr, nullptr, inherit, flags, nullptr,
                                  workingDirectory, &startup, &m_state->info);
    // The error is saved at once because the closes below can change the last error.
    DWORD error = GetLastError();
    // The harness's copies of the child ends are closed, so the readers see end-of-file once the
    // child, and any process that inherited the ends, has closed them.
    closeIfSet(childIn);
    closeIfSet(childOut);
    closeIfSet(childErr);
    // The readers start even when creation failed, and they then end at once because no write end
    // is left open.
    if (outRead)
        m_state->out.start(outRead);
    if (errRead)
        m_state->err.start(errRead);
    if (!created) {
        m_state->finished = true;
        SetLastError(error);
        return false;
    }
    return true;
}

bool ChildProcess::wait(DWORD timeoutMs, DWORD* exitCode)
{
    if (!m_state || !m_state->info.hProcess)
        return false;
    // A timeout or a failed wait returns false and leaves the process running.
    if (WaitForSingleObject(m_state->info.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return false;
    if (!m_state->finished) {
        // The readers are finished only after the process has ended, so out() and err() after a
        // successful wait return everything it wrote.
        m_state->finishReaders();
        m_state->finished = true;
    }
    if (exitCode) {
        DWORD code = 0;
        GetExitCodeProcess(m_state->info.hProcess, &code);
        *exitCode = code;
    }
    return true;
}

bool ChildProcess::running() const
{
    // A zero-timeout wait that returns WAIT_TIMEOUT means the process has not ended yet.
    return m_state && m_state->info.hProcess && WaitForSingleObject(m_state->info.hProcess, 0) == WAIT_TIMEOUT;
}

void ChildProcess::kill()
{
    if (!running())
        return;
    TerminateProcess(m_state->info.hProcess, KILLED_EXIT_CODE);
    // Termination does not complete at once, so this short wait lets the process end before the
    // caller reads its status.
    WaitForSingleObject(m_state->info.hProcess, 5000);
}

DWORD ChildProcess::pid() const
{
    return m_state ? m_state->info.dwProcessId : 0;
}

HANDLE ChildProcess::handle() const
{
    return m_state ? m_state->info.hProcess : nullptr;
}

std::string ChildProcess::err()
{
    return m_state ? m_state->err.text() : std::string();
}

std::string ChildProcess::out()
{
    return m_state ? m_state->out.text() : std::string();
}

ProcessResult runProcess(std::wstring const& commandLine, DWORD timeoutMs, StdHandles handles,
                         wchar_t const* workingDirectory)
{
    ProcessResult result;
    ChildProcess child;
    ULONGLONG start = GetTickCount64();
    result.started = child.start(commandLine, handles, workingDirectory);
    if (!result.started)
        return result;
    result.pid = child.pid();
    // On a timeout the child is killed and waited for again, so exitCode holds the kill status and
    // timedOut tells the caller why.
    if (!child.wait(timeoutMs, &result.exitCode)) {
        result.timedOut = true;
        child.kill();
        child.wait(5000, &result.exitCode);
    }
    // elapsedMs runs from before creation to the end of the last wait, at GetTickCount64
    // resolution.
    result.elapsedMs = static_cast<DWORD>(GetTickCount64() - start);
    result.out = child.out();
    result.err = child.err();
    return result;
}

// ---- Child scenarios ------------------------------------------------------------------------

namespace {

std::map<std::string, ChildScenario>& scenarios()
{
    // A static local, so registrations made from other files' static initializers find the table
    // already built.
    static std::map<std::string, ChildScenario> registered;
    return registered;
}

}  // namespace

bool registerChildScenario(char const* name, ChildScenario scenario)
{
    // Returns false when the name is already taken; the first registration is kept.
    return scenarios().emplace(name, scenario).second;
}

int runRegisteredChildScenario(char const* name)
{
    auto found = scenarios().find(name);
    if (found == scenarios().end()) {
        fprintf(stderr, "no child scenario named '%s'\n", name);
        // An unknown name writes a message to standard error and returns status 3.
        return 3;
    }
    return found->second();
}

std::wstring childScenarioCommandLine(char const* name)
{
    std::wstring line = L"\"" + ownPath() + L"\" --vx-child=";
    for (char const* c = name; *c; ++c)
        line.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    return line;
}

ProcessResult runChildScenario(char const* name, DWORD timeoutMs)
{
    return runProcess(childScenarioCommandLine(name), timeoutMs);
}

std::vector<DWORD> processIdsNamed(wchar_t const* exeName)
{
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // Compares without case against the bare executable file name, with no path, and collects
        // every matching process.
        if (lstrcmpiW(entry.szExeFile, exeName) == 0)
            ids.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return ids;
}

}  // namespace vxtest

#pragma once
// Shared helpers of the tests: processes, message boxes, the stand-in main application, the
// registry of the test prefix and import patching. Every test executable links them together
// with their own main(), which also serves the child scenarios below.
#include <windows.h>
#include <unknwn.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vxtest {

// ---- Files of the build -------------------------------------------------------------------
// Folder of the running test executable; every build output (deliverables, stand-in) is there.
std::wstring binDir();
// binDir() + "\\" + name.
std::wstring builtFile(wchar_t const* name);
// Copies a file, creating the target's folders. Returns false on failure.
bool copyFileTo(std::wstring const& from, std::wstring const& to);
// Full path of the running test executable.
std::wstring ownPath();

// ---- Texts for failed checks and expected boxes -------------------------------------------
// A code or HRESULT as the checks print it: 0x and eight hex digits.
std::string hex(unsigned long value);
// Wide text for a check's message; characters outside ASCII become '?'.
std::string narrow(std::wstring const& text);
// The system's text for a code, as the prefix gives it (Wine's texts differ from Windows'),
// with its line end; empty when the system has none.
std::wstring systemText(unsigned long code);
// The text of the helper family's failure box for an operation and its code, line 0: the code
// in signed decimal, then the system's text.
std::wstring failedText(std::wstring const& operation, long code);

// ---- Processes ----------------------------------------------------------------------------
enum class StdHandles {
    Captured,  // standard input a pipe that stays open and empty (a read blocks, it never ends),
               // output and error captured through pipes; no console window
    None,      // no standard handles at all (as a GUI program started from the Shell gets them)
};
struct ProcessResult {
    bool started = false;   // CreateProcessW succeeded
    bool timedOut = false;  // killed after the time limit
    DWORD exitCode = 0;
    DWORD pid = 0;
    std::string out;        // bytes written to standard output
    std::string err;        // bytes written to standard error
    DWORD elapsedMs = 0;    // from the start to the end (or the kill)
};
// Runs a command line to its end (or kills it after timeoutMs).
ProcessResult runProcess(std::wstring const& commandLine, DWORD timeoutMs = 20000,
                         StdHandles handles = StdHandles::Captured, wchar_t const* workingDirectory = nullptr);

// A process that runs while the test goes on.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills the process if it still runs
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    bool start(std::wstring const& commandLine, StdHandles handles = StdHandles::Captured,
               wchar_t const* workingDirectory = nullptr);
    // Waits for the end; false when it still runs after timeoutMs.
    bool wait(DWORD timeoutMs, DWORD* exitCode = nullptr);
    bool running() const;
    void kill();
    DWORD pid() const;
    HANDLE handle() const;
    std::string err();  // standard error so far (complete once the process has ended)
    std::string out();  // standard output so far (likewise)

private:
    struct State;
    State* m_state = nullptr;
};

// Child scenarios: code that must run in a process of its own (it ends the process, or it must
// be a separate COM client). The test executable runs itself with the scenario's name.
using ChildScenario = int (*)();
bool registerChildScenario(char const* name, ChildScenario scenario);
#define VX_CHILD_SCENARIO(name)                                                              \
    static int vxChildScenario_##name();                                                     \
    static bool const vxChildScenarioRegistered_##name =                                     \
        ::vxtest::registerChildScenario(#name, vxChildScenario_##name);                      \
    static int vxChildScenario_##name()
// The command line that runs a scenario of this executable.
std::wstring childScenarioCommandLine(char const* name);
ProcessResult runChildScenario(char const* name, DWORD timeoutMs = 20000);
// Runs the registered scenario `name` in this process and returns its exit status (main() does
// this for "--vx-child=<name>"); 3 when no such scenario is registered.
int runRegisteredChildScenario(char const* name);
// The exit status of a process that runProcess or ChildProcess killed.
constexpr DWORD KILLED_EXIT_CODE = 0xDEAD;
// The ids of the running processes whose program file is named `exeName` (any case).
std::vector<DWORD> processIdsNamed(wchar_t const* exeName);

// ---- Message boxes ------------------------------------------------------------------------
struct MessageBoxInfo {
    DWORD pid = 0;
    std::wstring windowClass;  // "#32770" for a message box
    std::wstring caption;
    std::wstring text;         // the text of the box's Static control (id 0xFFFF)
    LONG style = 0;
    LONG exStyle = 0;
    HWND owner = nullptr;
};
// Finds a visible top-level box of process pid (0: any process), reads it and, when asked,
// dismisses it with IDOK. Returns nothing when none appears within timeoutMs.
std::optional<MessageBoxInfo> takeMessageBox(DWORD pid, DWORD timeoutMs, bool dismiss = true);

// Watches on a thread of its own for the boxes of one process (this one by default) and
// dismisses each, so that code which blocks in a box can be called on the test's thread.
class MessageBoxWatcher {
public:
    explicit MessageBoxWatcher(DWORD pid = GetCurrentProcessId());
    ~MessageBoxWatcher();  // stops watching
    MessageBoxWatcher(MessageBoxWatcher const&) = delete;
    MessageBoxWatcher& operator=(MessageBoxWatcher const&) = delete;
    // The boxes seen so far; waits up to timeoutMs for at least `count` of them.
    std::vector<MessageBoxInfo> boxes(size_t count = 0, DWORD timeoutMs = 0);

private:
    struct State;
    State* m_state;
};

// ---- Registry of the test prefix ----------------------------------------------------------
struct RegValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};
// Reads one value (name nullptr or empty: the default value). Nothing when key or value is absent.
std::optional<RegValue> readValue(HKEY root, wchar_t const* path, wchar_t const* name);
// The names of a key's values and subkeys (nothing when the key is absent).
std::optional<std::vector<std::wstring>> valueNames(HKEY root, wchar_t const* path);
std::optional<std::vector<std::wstring>> subkeyNames(HKEY root, wchar_t const* path);
bool keyExists(HKEY root, wchar_t const* path);
void deleteTree(HKEY root, wchar_t const* path);
// Writes a REG_SZ (default value when name is nullptr), creating the key.
bool writeString(HKEY root, wchar_t const* path, wchar_t const* name, std::wstring const& value);
// A wide REG_SZ's data as text (up to its first terminator).
std::wstring asText(RegValue const& value);

// ---- The stand-in main application --------------------------------------------------------
// A small program of the tests that records every start (its command line exactly as
// GetCommandLineW gives it, and its working directory) in a folder beside itself.
struct Launch {
    std::wstring commandLine;
    std::wstring workingDirectory;
};
class StandInApp {
public:
    // The install folder holds a space, as real installs under "Program Files" do.
    static std::wstring defaultFolder();  // C:\Program Files\Zorvim Test
    // Copies the stand-in to <folder>\Zorvim.exe, clears its records and registers it as the
    // main application's App Paths entry. A copy made with registerAppPaths false leaves the
    // App Paths key alone: a decoy, e.g. at C:\Program Files\Zorvim.exe to catch an unquoted start.
    // A failed set-up fails the running test (and ready() is false).
    explicit StandInApp(std::wstring const& folder = defaultFolder(), bool registerAppPaths = true);
    // Removes the App Paths key (when it wrote it), the records and the copy.
    ~StandInApp();
    StandInApp(StandInApp const&) = delete;
    StandInApp& operator=(StandInApp const&) = delete;
    std::wstring const& path() const { return m_path; }
    std::wstring const& folder() const { return m_folder; }
    bool ready() const { return m_ready; }
    // Waits until at least `count` starts have been recorded (or timeoutMs passed); returns all,
    // oldest first.
    std::vector<Launch> launches(size_t count = 0, DWORD timeoutMs = 10000) const;
    void clearLaunches() const;

private:
    std::wstring m_folder;
    std::wstring m_path;
    bool m_registered = false;
    bool m_ready = false;
};
// The App Paths key of the main application, as the components read it (under HKLM).
extern wchar_t const APP_PATHS_KEY[];
void removeAppPaths();
bool setAppPaths(std::wstring const& path);

// ---- COM ---------------------------------------------------------------------------------
// Joins this thread to an apartment (COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED) for the
// life of the object; leaves it only when the join succeeded.
class ComApartment {
public:
    explicit ComApartment(DWORD model);
    ~ComApartment();
    ComApartment(ComApartment const&) = delete;
    ComApartment& operator=(ComApartment const&) = delete;
    HRESULT result() const { return m_result; }

private:
    HRESULT m_result;
};

struct InterfaceCase {
    char const* name;
    IID const& iid;
    HRESULT result;  // S_OK: offered
};
// Checks QueryInterface of an object held once for each case: the object itself with one more
// reference when offered (that reference is released again), otherwise null.
void expectInterfaces(IUnknown* object, std::initializer_list<InterfaceCase> cases);

// ---- Making a platform call fail from the test side ---------------------------------------
// Replaces `function` of `dll` in the import table of `module` (the test executable, or a DLL
// loaded into it) and returns the previous address, or nullptr when the import is not found.
// The DLL name is compared without regard to case; every slot importing the function is replaced.
void* patchImport(HMODULE module, char const* dll, char const* function, void* replacement);

// Restores the import when it goes out of scope.
class ImportPatch {
public:
    ImportPatch(HMODULE module, char const* dll, char const* function, void* replacement);
    ~ImportPatch();
    ImportPatch(ImportPatch const&) = delete;
    ImportPatch& operator=(ImportPatch const&) = delete;
    bool active() const { return m_previous != nullptr; }
    void* previous() const { return m_previous; }

private:
    HMODULE m_module;
    char const* m_dll;
    char const* m_function;
    void* m_previous;
};

}  // namespace vxtest

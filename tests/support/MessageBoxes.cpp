/*
 * Finds, reads and dismisses message boxes shown by a process under test. takeMessageBox polls
 * until one box appears, returns its details and can click OK on it. MessageBoxWatcher runs a
 * background thread that dismisses each box as it appears and records it, and boxes() waits until
 * enough have been recorded. Both treat as a box any visible top-level window of the dialog class
 * owned by the given process, or by any process when pid is 0.
 */
#include "TestSupport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace vxtest {

namespace {

// The window class shared by standard dialogs, message boxes among them.
wchar_t const DIALOG_CLASS[] = L"#32770";
// The dialog item id whose text is read as the box's message.
int const MESSAGE_TEXT_ID = 0xFFFF;
DWORD const POLL_MS = 10;

// Reads without sending messages: the box's thread may be this one's caller, blocked in the box.
std::wstring windowText(HWND window)
{
    std::wstring text(32768, L'\0');
    // InternalGetWindowText reads the stored title directly, instead of sending WM_GETTEXT, which
    // would wait on the box's thread.
    text.resize(InternalGetWindowText(window, &text[0], static_cast<int>(text.size())));
    return text;
}

struct Search {
    DWORD pid;
    std::set<HWND> const* skip;
    std::vector<HWND> found;
};

// EnumWindows callback. It skips windows of other processes (when pid is set), hidden windows and
// windows listed in skip, and collects the rest that have the dialog class. Returning TRUE keeps
// the enumeration going.
BOOL CALLBACK collectBox(HWND window, LPARAM parameter)
{
    auto* search = reinterpret_cast<Search*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (search->pid != 0 && owner != search->pid)
        return TRUE;
    if (!IsWindowVisible(window) || (search->skip && search->skip->count(window)))
        return TRUE;
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (lstrcmpW(className, DIALOG_CLASS) == 0)
        search->found.push_back(window);
    return TRUE;
}

std::vector<HWND> findBoxes(DWORD pid, std::set<HWND> const* skip)
{
    Search search = {pid, skip, {}};
    // EnumWindows lists only top-level windows, which is where message boxes appear.
    EnumWindows(collectBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

MessageBoxInfo readBox(HWND box)
{
    MessageBoxInfo info;
    GetWindowThreadProcessId(box, &info.pid);
    wchar_t className[64] = {};
    GetClassNameW(box, className, 64);
    info.windowClass = className;
    info.caption = windowText(box);
    if (HWND text = GetDlgItem(box, MESSAGE_TEXT_ID))
        info.text = windowText(text);
    info.style = GetWindowLongW(box, GWL_STYLE);
    info.exStyle = GetWindowLongW(box, GWL_EXSTYLE);
    info.owner = GetWindow(box, GW_OWNER);
    return info;
}

void dismissBox(HWND box)
{
    // Posted rather than sent, so this thread never waits on the box's thread.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
}

}  // namespace

std::optional<MessageBoxInfo> takeMessageBox(DWORD pid, DWORD timeoutMs, bool dismiss)
{
    // Each pass searches before it checks the deadline, so even a timeout of 0 makes one search.
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        std::vector<HWND> boxes = findBoxes(pid, nullptr);
        if (!boxes.empty()) {
            // When several boxes are up, the first in enumeration order is taken.
            HWND box = boxes.front();
            MessageBoxInfo info = readBox(box);
            if (dismiss) {
                dismissBox(box);
                // Gone before returning, so that the next call cannot find the same box.
                for (int i = 0; i < 500 && IsWindow(box) && IsWindowVisible(box); ++i)
                    Sleep(POLL_MS);
            }
            return info;
        }
        if (GetTickCount64() >= deadline)
            return std::nullopt;
        Sleep(POLL_MS);
    }
}

struct MessageBoxWatcher::State {
    DWORD pid;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<MessageBoxInfo> seen;
    std::thread thread;

    void watch()
    {
        std::set<HWND> dismissed;  // still on screen for a moment after the click
        // stop is atomic because the destructor sets it from another thread. A dismissed box stays
        // in the set until it is hidden or destroyed, so it is recorded only once.
        while (!stop) {
            for (auto it = dismissed.begin(); it != dismissed.end();) {
                if (IsWindow(*it) && IsWindowVisible(*it))
                    ++it;
                else
                    it = dismissed.erase(it);
            }
            for (HWND box : findBoxes(pid, &dismissed)) {
                MessageBoxInfo info = readBox(box);
                dismissBox(box);
                dismissed.insert(box);
                // The lock covers only the append and the notification, so boxes() can read seen
                // between searches.
                std::lock_guard<std::mutex> guard(lock);
                seen.push_back(info);
                changed.notify_all();
            }
            Sleep(POLL_MS);
        }
    }
};

MessageBoxWatcher::MessageBoxWatcher(DWORD pid) : m_state(new State)
{
    m_state->pid = pid;
    // The lambda captures the State pointer rather than this, so the thread does not depend on the
    // watcher object's address.
    m_state->thread = std::thread([state = m_state] { state->watch(); });
}

MessageBoxWatcher::~MessageBoxWatcher()
{
    m_state->stop = true;
    // The thread is joined before the delete so it never touches freed state. It notices stop
    // within one 10 ms poll.
    m_state->thread.join();
    delete m_state;
}

std::vector<MessageBoxInfo> MessageBoxWatcher::boxes(size_t count, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_state->lock);
    // Returns once count boxes have been seen or the timeout has passed. The copy holds every box
    // so far, which may be fewer or more than count.
    m_state->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [this, count] { return m_state->seen.size() >= count; });
    return m_state->seen;
}

}  // namespace vxtest

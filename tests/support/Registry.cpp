/*
 * Reads, lists, writes and deletes registry keys and values for tests. The private Key class opens
 * a key for reading and closes it at the end of its scope, so each function opens the key afresh.
 * A key that cannot be opened turns into an empty optional or false rather than an error.
 */
#include "TestSupport.h"

namespace vxtest {

namespace {

// m_key stays null when the key cannot be opened, and callers test get() for that.
class Key {
public:
    Key(HKEY root, wchar_t const* path)
    {
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &m_key) != ERROR_SUCCESS)
            m_key = nullptr;
    }
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    Key(Key const&) = delete;
    Key& operator=(Key const&) = delete;
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

std::optional<std::vector<std::wstring>> names(HKEY root, wchar_t const* path, bool values)
{
    Key key(root, path);
    if (!key.get())
        return std::nullopt;
    std::vector<std::wstring> found;
    for (DWORD index = 0;; ++index) {
        // Sized for the longest value name the registry allows; key names are shorter.
        wchar_t name[16384];
        DWORD length = 16384;
        LSTATUS rc = values ? RegEnumValueW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr)
                            : RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        // The loop ends at ERROR_NO_MORE_ITEMS but also at any other error, returning the names
        // read so far.
        if (rc != ERROR_SUCCESS)
            break;
        // After a successful call, length holds the name's length without its terminator.
        found.emplace_back(name, length);
    }
    return found;
}

}  // namespace

std::optional<RegValue> readValue(HKEY root, wchar_t const* path, wchar_t const* name)
{
    Key key(root, path);
    if (!key.get())
        return std::nullopt;
    RegValue value;
    DWORD size = 0;
    // The first call, with no buffer, asks for the size; the second reads into a buffer of that
    // size. A value that grows between the two calls makes the second fail and yields nothing.
    if (RegQueryValueExW(key.get(), name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.data.resize(size);
    if (RegQueryValueExW(key.get(), name, nullptr, &value.type, value.data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The second call may report fewer bytes, so the buffer is trimmed to them.
    value.data.resize(size);
    return value;
}

std::optional<std::vector<std::wstring>> valueNames(HKEY root, wchar_t const* path)
{
    return names(root, path, true);
}

std::optional<std::vector<std::wstring>> subkeyNames(HKEY root, wchar_t const* path)
{
    return names(root, path, false);
}

bool keyExists(HKEY root, wchar_t const* path)
{
    return Key(root, path).get() != nullptr;
}

void deleteTree(HKEY root, wchar_t const* path)
{
    // Both results are ignored, so deleting a key that does not exist is not an error.
    RegDeleteTreeW(root, path);
    RegDeleteKeyW(root, path);
}

bool writeString(HKEY root, wchar_t const* path, wchar_t const* name, std::wstring const& value)
{
    HKEY key = nullptr;
    // Creates the key, and any missing parents, when it does not exist.
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

std::wstring asText(RegValue const& value)
{
    // An odd trailing byte is dropped by the division. The text stops at its first null, so a
    // stored terminator and any later strings are cut off.
    std::wstring text(reinterpret_cast<wchar_t const*>(value.data.data()), value.data.size() / sizeof(wchar_t));
    std::wstring::size_type end = text.find(L'\0');
    if (end != std::wstring::npos)
        text.resize(end);
    return text;
}

}  // namespace vxtest

/*
 * Implements RegistryBackend on the Windows registry API; builds for other systems only get a
 * factory that returns null. Callers pass UTF-8, which wide and narrow convert to and from the
 * UTF-16 that the API takes. Apart from deleteKey, which works by path, each operation opens its
 * key through OpenKey and closes it on return, so no handle is kept between calls. Error codes go
 * through fail, which turns them into exceptions.
 */
#include "addons/ShellIntegration/RegistryBackend.h"

#ifdef _WIN32

#include <windows.h>

namespace pwk {

namespace {

std::wstring wide(const std::string& s) {
    // The API reports an error for a length of zero, so empty text is answered here.
    if (s.empty()) return {};
    // The first call only measures. Because the length is passed explicitly, n counts no
    // terminating NUL, and setValue relies on that.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& s) {
    if (s.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                  nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

// Separating out "not found" lets callers treat an absent key or value as a normal case. Other
// codes keep their number in both the text and code().
[[noreturn]] void fail(LSTATUS rc, const std::string& what) {
    if (rc == ERROR_FILE_NOT_FOUND) throw RegistryNotFound(what);
    throw RegistryError(what + " (error " + std::to_string(rc) + ")", rc);
}

// An open HKCU key, closed when it goes.
class OpenKey {
public:
    OpenKey(const std::string& path, REGSAM access, bool create) {
        LSTATUS rc = create
                         ? ::RegCreateKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, nullptr, 0,
                                             access, nullptr, &key_, nullptr)
                         : ::RegOpenKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, access, &key_);
        // A throw from the constructor means the destructor does not run, so a key that failed to
        // open is not closed.
        if (rc != ERROR_SUCCESS) fail(rc, path);
    }
    ~OpenKey() { ::RegCloseKey(key_); }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

class SystemRegistry : public RegistryBackend {
public:
    // An existing key is simply opened, so repeating the call does no harm.
    void createKey(const std::string& path) override { OpenKey k(path, KEY_WRITE, true); }
    // Asks for write access too, so a key that exists but may not be written also throws, as a
    // plain RegistryError.
    void openKey(const std::string& path) override { OpenKey k(path, KEY_READ | KEY_WRITE, false); }
    void setValue(const std::string& path, const std::string& name,
                  const RegistryValue& value) override {
        // Does not create the key: createKey must come first, or this throws RegistryNotFound.
        OpenKey k(path, KEY_SET_VALUE, false);
        std::wstring data = wide(value.data);
        DWORD type = value.type == RegistryType::SZ ? REG_SZ : REG_EXPAND_SZ;
        // The byte length includes the terminating NUL.
        LSTATUS rc = ::RegSetValueExW(k.get(), wide(name).c_str(), 0, type,
                                      reinterpret_cast<const BYTE*>(data.c_str()),
                                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) fail(rc, path + "\\" + name);
    }
    RegistryValue queryValue(const std::string& path, const std::string& name) override {
        OpenKey k(path, KEY_QUERY_VALUE, false);
        std::wstring wname = wide(name);
        DWORD type = 0, size = 0;
        // Without a buffer the call returns just the size in bytes, terminator included if one was
        // stored.
        LSTATUS rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) fail(rc, path + "\\" + name);
        // The extra unit keeps the buffer from being empty and makes room for an odd byte. Stored
        // "ab" with its NUL is 6 bytes, so 6 / 2 + 1 = 4 units.
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        rc = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(buf.data()), &size);
        // A value that grew since the first call no longer fits and ends here as a RegistryError.
        if (rc != ERROR_SUCCESS) fail(rc, path + "\\" + name);
        buf.resize(size / sizeof(wchar_t));
        // The registry does not guarantee a terminator, so those present are stripped instead of
        // assuming exactly one.
        while (!buf.empty() && buf.back() == L'\0')
            buf.pop_back();
        // Every type other than REG_EXPAND_SZ is reported as SZ.
        return {type == REG_EXPAND_SZ ? RegistryType::EXPAND_SZ : RegistryType::SZ, narrow(buf)};
    }
    std::size_t subkeyCount(const std::string& path) override {
        OpenKey k(path, KEY_READ, false);
        DWORD count = 0;
        LSTATUS rc = ::RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &count, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) fail(rc, path);
        return count;
    }
    std::string subkeyName(const std::string& path, std::size_t index) override {
        OpenKey k(path, KEY_READ, false);
        // Key names have at most 255 characters, so 256 units hold any name and its NUL. On return
        // len excludes the NUL.
        wchar_t name[256];
        DWORD len = 256;
        LSTATUS rc = ::RegEnumKeyExW(k.get(), static_cast<DWORD>(index), name, &len, nullptr,
                                     nullptr, nullptr, nullptr);
        // An index past the last subkey gives a plain RegistryError, not RegistryNotFound.
        // Deleting subkeys can shift the indexes of the rest.
        if (rc != ERROR_SUCCESS) fail(rc, path);
        return narrow(std::wstring(name, len));
    }
    void deleteKey(const std::string& path) override {
        // Windows refuses to delete a key that still has subkeys, so a tree must be removed from
        // the leaves up.
        LSTATUS rc = ::RegDeleteKeyW(HKEY_CURRENT_USER, wide(path).c_str());
        if (rc != ERROR_SUCCESS) fail(rc, path);
    }
};

} // namespace

std::unique_ptr<RegistryBackend> createSystemRegistry() {
    return std::make_unique<SystemRegistry>();
}

} // namespace pwk

#else

namespace pwk {

// Callers must test for null before using the result.
std::unique_ptr<RegistryBackend> createSystemRegistry() { return nullptr; }

} // namespace pwk

#endif

// Reads back what Windows shows of an executable: its version resource (the
// fixed version and the U.S. English strings), its Event Log message 1 as Event
// Viewer formats it (with "probe" as the text), and its manifest, for the package
// test. Prints one "name=value" line each, then the manifest's text:
//   fileversion.exe FILE
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Converts in two passes: the first call only measures, the second fills a string of that size.
// With n left at -1 the input must end in a NUL, which the measured length includes and pop_back
// drops: L"probe" measures 6 and gives 5 bytes. With an explicit n no terminator is counted or
// dropped. A failed conversion gives an empty string.
std::string utf8(const wchar_t* w, int n = -1) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    std::string out(len > 0 ? len : 0, '\0');
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
    if (n < 0 && !out.empty()) out.pop_back();
    return out;
}

int versionInfo(const wchar_t* path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) {
        std::printf("error=no version resource (%lu)\n",
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    // VerQueryValueW returns pointers into this buffer, so it has to outlive the last use of fixed
    // and value.
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(path, 0, size, data.data())) {
        std::printf("error=GetFileVersionInfoW failed (%lu)\n",
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The length is tested before dwSignature is read, so a block too short for the structure is
    // never read as one.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) ||
        len < sizeof *fixed || fixed->dwSignature != 0xFEEF04BD) {
        std::printf("error=no fixed version\n");
        return 1;
    }
    auto print = [](const char* name, DWORD ms, DWORD ls) {
        // Each DWORD packs two 16-bit parts, the high one first: ms 0x00010002 and ls 0x00030004
        // print as 1.2.3.4.
        std::printf("%s=%u.%u.%u.%u\n", name, unsigned(HIWORD(ms)), unsigned(LOWORD(ms)),
                    unsigned(HIWORD(ls)), unsigned(LOWORD(ls)));
    };
    print("fixed", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    print("fixed_product", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    int status = 0;
    for (const wchar_t* name :
         {L"ProductName", L"FileVersion", L"ProductVersion", L"LegalCopyright", L"CompanyName",
          L"FileDescription", L"OriginalFilename"}) {
        // The table name is language 0x0409 followed by code page 0x04B0 (1200, Unicode). Strings
        // stored only under another pair are reported as absent.
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t* value = nullptr;
        if (VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) &&
            value != nullptr) {
            std::printf("%s=%s\n", utf8(name).c_str(), utf8(value).c_str());
        } else {
            // A missing string does not end the loop, so one run reports all the gaps.
            std::printf("error=no %s\n", utf8(name).c_str());
            status = 1;
        }
    }
    return status;
}

// Event Viewer's way: the source's message file loaded as data, the event's id
// looked up in its message table, the event's strings put in.
int eventMessage(HMODULE module) {
    // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the call read its inserts from a DWORD_PTR array, hence
    // the casts; %1 takes the first element.
    DWORD_PTR strings[] = {reinterpret_cast<DWORD_PTR>(L"probe")};
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores the address of its own buffer in text,
    // which is why &text is passed and LocalFree must follow.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             module, 1, 0x409, reinterpret_cast<wchar_t*>(&text), 0,
                             reinterpret_cast<va_list*>(strings));
    if (n == 0) {
        std::printf("error=no event message 1 (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::string line = utf8(text, int(n));
    LocalFree(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::printf("event1=%s\n", line.c_str());
    return 0;
}

// The process manifest: resource type 24, id 1.
int manifest(HMODULE module) {
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    HGLOBAL loaded = res ? LoadResource(module, res) : nullptr;
    if (!loaded) {
        std::printf("error=no manifest\n");
        return 1;
    }
    std::printf("manifest=\n");
    // A resource carries no terminator, so its length comes from SizeofResource and the bytes go
    // out unconverted.
    std::fwrite(LockResource(loaded), 1, SizeofResource(module, res), stdout);
    std::printf("\n");
    return 0;
}

int resources(const wchar_t* path) {
    HMODULE module =
        LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) {
        std::printf("error=LoadLibraryExW failed (%lu)\n",
                    static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    // Unlike ||, the bitwise | runs both checks even when one fails.
    int status = eventMessage(module) | manifest(module);
    FreeLibrary(module);
    return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fileversion FILE\n");
        return 2;
    }
    // A failed version check still lets the resource checks run; either failure makes the exit
    // status 1, while 2 is kept for wrong usage.
    int status = versionInfo(argv[1]);
    if (resources(argv[1]) != 0) status = 1;
    return status;
}

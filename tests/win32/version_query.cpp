// Prints a program's version information as Windows reads it, through the version API
// (GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW), one "name=value" line each:
//
//   file_version=A.B.C.D      product_version=A.B.C.D      file_type=N
//   translations=LLLL:CCCC[,LLLL:CCCC...]      (language and code page, hexadecimal)
//   CompanyName=..., FileDescription=..., FileVersion=..., ProductName=..., ProductVersion=...
//                                              (from the first translation's string table)
//
// Text is written as UTF-8. A value that the API does not give is reported on standard error and
// makes the program end with status 1, so that a test never compares against a partial answer.
//
//   version_query.exe PROGRAM.exe
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int wide_length = static_cast<int>(length);
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, wide_length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wide_length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string dotted(DWORD most, DWORD least) {
    char text[64];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(most)),
                  static_cast<unsigned long>(LOWORD(most)), static_cast<unsigned long>(HIWORD(least)),
                  static_cast<unsigned long>(LOWORD(least)));
    return text;
}

// VerQueryValueW's answer for a sub-block, or nullptr (with the reason printed) when it has none.
const void* query(std::vector<unsigned char>& block, const std::wstring& sub_block, UINT& length) {
    void* value = nullptr;
    length = 0;
    if (!VerQueryValueW(block.data(), sub_block.c_str(), &value, &length) || value == nullptr) {
        std::fprintf(stderr, "VerQueryValueW(%s) found nothing\n", utf8(sub_block.data(), sub_block.size()).c_str());
        return nullptr;
    }
    return value;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_query PROGRAM.exe\n");
        return 2;
    }
    const wchar_t* file = argv[1];
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &handle);
    if (size == 0) {
        std::fprintf(stderr, "GetFileVersionInfoSizeW failed: error %lu\n", GetLastError());
        return 1;
    }
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(file, 0, size, block.data())) {
        std::fprintf(stderr, "GetFileVersionInfoW failed: error %lu\n", GetLastError());
        return 1;
    }

    UINT length = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query(block, L"\\", length));
    if (fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) return 1;
    std::printf("file_version=%s\n", dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS).c_str());
    std::printf("product_version=%s\n", dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS).c_str());
    std::printf("file_type=%lu\n", static_cast<unsigned long>(fixed->dwFileType));

    // Each translation is a language and a code page, two 16-bit words.
    const auto* translations = static_cast<const WORD*>(query(block, L"\\VarFileInfo\\Translation", length));
    if (translations == nullptr || length < 2 * sizeof(WORD)) return 1;
    std::string list;
    for (UINT i = 0; i + 1 < length / sizeof(WORD); i += 2) {
        char entry[16];
        std::snprintf(entry, sizeof entry, "%s%04x:%04x", list.empty() ? "" : ",", translations[i],
                      translations[i + 1]);
        list += entry;
    }
    std::printf("translations=%s\n", list.c_str());

    wchar_t table[16];
    std::swprintf(table, sizeof table / sizeof table[0], L"%04x%04x", translations[0], translations[1]);
    int status = 0;
    for (const wchar_t* name :
         {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName", L"ProductVersion"}) {
        const auto* text = static_cast<const wchar_t*>(
            query(block, std::wstring(L"\\StringFileInfo\\") + table + L"\\" + name, length));
        if (text == nullptr) {
            status = 1;
            continue;
        }
        // The length counts characters and may include the terminating NUL; the text ends at the first.
        size_t characters = 0;
        while (characters < length && text[characters] != L'\0') ++characters;
        std::printf("%s=%s\n", utf8(name, std::wcslen(name)).c_str(), utf8(text, characters).c_str());
    }
    return status;
}

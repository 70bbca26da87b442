// WQL queries over COM against the local machine's default namespace.
#include "monitoring/wmi.h"

#define _WIN32_DCOM
#include <comdef.h>
#include <wbemidl.h>
#include <windows.h>

#include <cstdlib>
#include <sstream>

namespace ostrevo::monitoring {

namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    // The first call only measures and the second fills. The length is passed explicitly, so n
    // counts no terminator; empty input returned earlier because the API rejects a length of 0.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string narrow(const wchar_t* w) {
    if (!w || !*w) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // With -1 as length, n includes the terminator: "C:" gives n = 3 and a string of 2. The second
    // call then writes its final null over the string's own.
    std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

Error hrError(const char* what, HRESULT hr) {
    return errorf("{}: 0x{:08x}", what, static_cast<unsigned long>(hr));
}

// The property names of "SELECT a, b FROM ...".
std::vector<std::string> selectedProperties(const std::string& query) {
    // Expects upper-case keywords set off by single blanks; otherwise the list is empty and the
    // rows carry no properties. In "SELECT a, b FROM c" the second keyword is found at 11, so 11 -
    // 7 = 4 characters, "a, b", are taken.
    std::vector<std::string> out;
    size_t from = query.find(" FROM ");
    if (query.rfind("SELECT ", 0) != 0 || from == std::string::npos) return out;
    std::istringstream f(query.substr(7, from - 7));
    std::string p;
    while (std::getline(f, p, ',')) {
        p.erase(0, p.find_first_not_of(' '));
        p.erase(p.find_last_not_of(' ') + 1);
        out.push_back(p);
    }
    return out;
}

// COM for the length of one query. Not a thread_local: one with a destructor
// makes the MinGW runtime delete a thread key at exit, which deadlocks with a
// thread ending at the same time.
struct ComScope {
    HRESULT hr;
    ComScope() : hr(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
        // RPC_E_CHANGED_MODE means the thread already runs COM in another mode, which still serves
        // the query. Security can be set only once per process, so later calls fail and their
        // result is ignored.
        if (SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE)
            ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    }
    ~ComScope() {
        // Each successful initialisation, including the "already initialised" S_FALSE, needs its
        // own uninitialise; a changed-mode failure must not have one.
        if (SUCCEEDED(hr)) ::CoUninitialize();
    }
};

template <typename T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    // Gives COM calls a place to store an interface. It does not release a pointer already held,
    // so use it only while p is null.
    T** operator&() { return &p; }
    T* operator->() { return p; }
};

WMIValue fromVariant(const VARIANT& v, CIMTYPE type) {
    switch (v.vt) {
        case VT_NULL:
        case VT_EMPTY:
            return {};
        case VT_BSTR: {
            std::string s = narrow(v.bstrVal);
            // 64-bit counters arrive as decimal text.
            if (type == CIM_UINT64 || type == CIM_SINT64)
                return static_cast<uint64_t>(std::strtoull(s.c_str(), nullptr, 10));
            return s;
        }
        case VT_I4:
            // Unsigned 32-bit properties arrive as signed VT_I4. Going through uint32_t first
            // stops sign extension: -1 becomes 4294967295, not a huge 64-bit value.
            return static_cast<uint64_t>(static_cast<uint32_t>(v.lVal));
        case VT_UI4:
            return static_cast<uint64_t>(v.ulVal);
        case VT_I8:
            return static_cast<uint64_t>(v.llVal);
        case VT_UI8:
            return static_cast<uint64_t>(v.ullVal);
        // Other variant types, such as booleans and arrays, are treated like NULL.
        default:
            return {};
    }
}

}  // namespace

Result<std::vector<WMIRow>> osWMIQuery(const std::string& query) {
    // Declared first so that it is destroyed last: the interfaces below must be released before
    // COM is uninitialised.
    ComScope com;
    ComPtr<IWbemLocator> locator;
    HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWbemLocator, reinterpret_cast<void**>(&locator));
    if (FAILED(hr)) return {{}, hrError("CoCreateInstance", hr)};
    ComPtr<IWbemServices> services;
    hr = locator->ConnectServer(_bstr_t(L"ROOT\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr,
                                nullptr, &services);
    if (FAILED(hr)) return {{}, hrError("ConnectServer", hr)};
    hr = ::CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                             RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                             EOAC_NONE);
    if (FAILED(hr)) return {{}, hrError("CoSetProxyBlanket", hr)};
    ComPtr<IEnumWbemClassObject> rows;
    // With WBEM_FLAG_RETURN_IMMEDIATELY the call does not wait for results, so an error in the
    // query may only show up in Next.
    hr = services->ExecQuery(_bstr_t(L"WQL"), _bstr_t(widen(query).c_str()),
                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows);
    if (FAILED(hr)) return {{}, hrError("ExecQuery", hr)};

    auto props = selectedProperties(query);
    std::vector<WMIRow> out;
    for (;;) {
        ComPtr<IWbemClassObject> obj;
        ULONG got = 0;
        // Fetches one object with no time limit. The end is a success code with got at 0, which is
        // why FAILED alone does not stop the loop.
        hr = rows->Next(static_cast<LONG>(WBEM_INFINITE), 1, &obj, &got);
        if (FAILED(hr)) return {{}, hrError("Next", hr)};
        if (got == 0) break;
        WMIRow row;
        for (const auto& name : props) {
            // Fresh for each property: fromVariant copies the value out before VariantClear frees
            // any string it owns. A failed Get becomes NULL and does not end the query.
            VARIANT v;
            ::VariantInit(&v);
            CIMTYPE type = 0;
            if (SUCCEEDED(obj->Get(widen(name).c_str(), 0, &v, &type, nullptr)))
                row[name] = fromVariant(v, type);
            else
                row[name] = WMIValue{};
            ::VariantClear(&v);
        }
        out.push_back(std::move(row));
    }
    return {out, {}};
}

}  // namespace ostrevo::monitoring

// Stand-in for PowerShell in the Windows build's runs under Wine, whose own
// powershell.exe prints nothing and exits 0. It accepts only the command lines
// the agent builds (the same checks as tools/standins/powershell) and runs a
// small part of the language, enough to show what reached standard output and
// standard error and which exit status came back:
//   # comment                            Write-Output / Write-Host / echo <value>
//   [Console]::Error.WriteLine(<value>)  Get-Content <value>
//   [Console]::Error.Write(<value>)      [Console]::Out.Write(<value>)
//   exit <number>                        Out-Null (the agent's start-up test run)
//   & <program> <values>  ($LASTEXITCODE)  throw <value>
//   New-Service, Start-Service, Stop-Service, Set-ItemProperty (HKLM: values)
//   and, with -File, the script's param() block
//   Start-Sleep <seconds>                Get-ChildItem -Name
//   Start-Process -NoNewWindow -PassThru <value>
//   Start-Sleep -Milliseconds <n>        Set-Content / Add-Content -Path <value> -Value <expr>
//   $name = <expr>                       while (<condition>) { <statements> }
//   for ($name = <expr>; <condition>; $name++) { <statements> }
//   if (<condition>) { <statements> }
// An <expr> is a <value>, a number, $name, [int](Get-Content <value>), or these
// joined by + and -; a <condition> is $true, <expr> -le / -lt / -eq <expr>, or
// (-not) (Test-Path <value>). Statements in a block are separated by ';' and
// the block ends on the same line; exit inside a block is not supported. In a
// "double quoted" or bare <value>, $PID and the variables set are replaced too.
// Start-Process runs the script <value> in another stand-in that shares this
// one's standard output and error, prints its process id and goes on without
// waiting for it (a plugin that leaves a child behind).
// A <value> is 'single quoted' (with '' for a quote), "double quoted" (with
// $env:NAME replaced by the variable, $args by the script's arguments joined by
// blanks, $PWD by the current directory) or a bare word. Any other line is an
// unknown command: a message on standard error, and exit status 1 at the end.
//
// ORV_POWERSHELL_LOG, when set, names a file that receives every invocation's
// arguments, each followed by a NUL byte, the invocation ended by a line feed.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void refuse(const std::string& why) {
    std::cerr << "powershell stand-in: " << why << "\n";
    std::exit(64);
}

const std::string prelude =
    "$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; "
    "[Console]::OutputEncoding = $OutputEncoding; & '";

// A path from UTF-8 text (a std::string would be taken as the ANSI code page).
std::filesystem::path utf8Path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The quote characters that end a single-quoted string: the plain one and the
// typographic U+2018 to U+201B, each written doubled inside the string.
size_t quoteAt(const std::string& s, size_t i) {
    if (s[i] == '\'') return 1;
    if (s.compare(i, 2, "\xE2\x80") == 0 && i + 2 < s.size()) {
        auto c = static_cast<unsigned char>(s[i + 2]);
        if (c >= 0x98 && c <= 0x9B) return 3;
    }
    return 0;
}

std::string unquotePath(const std::string& quoted) {
    std::string path;
    for (size_t i = 0; i < quoted.size();) {
        size_t n = quoteAt(quoted, i);
        if (n == 0) {
            path += quoted[i++];
            continue;
        }
        if (quoted.compare(i + n, n, quoted, i, n) != 0)
            refuse("unescaped single quote in script path: " + quoted);
        path.append(quoted, i, n);
        i += 2 * n;
    }
    return path;
}

// The script's arguments, those after the command text.
std::vector<std::string> scriptArgs;

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string currentDirectory() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    if (n == 0 || n >= MAX_PATH) return "";
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, int(n), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buf, int(n), out.data(), len, nullptr, nullptr);
    return out;
}

std::string expandEnv(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (lower(s.substr(i, 5)) == "$args" && (i + 5 == s.size() || !isNameChar(s[i + 5]))) {
            for (size_t k = 0; k < scriptArgs.size(); ++k) out += (k ? " " : "") + scriptArgs[k];
            i += 5;
        } else if (lower(s.substr(i, 4)) == "$pwd" &&
                   (i + 4 == s.size() || !isNameChar(s[i + 4]))) {
            out += currentDirectory();
            i += 4;
        } else if (lower(s.substr(i, 5)) == "$env:") {
            size_t j = i + 5;
            while (j < s.size() && isNameChar(s[j])) ++j;
            const char* v = std::getenv(s.substr(i + 5, j - i - 5).c_str());
            if (v) out += v;
            i = j;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// The script's variables, by lower-case name; $PID is this process's id.
std::map<std::string, std::string>& variables() {
    static std::map<std::string, std::string> vars = {
        {"pid", std::to_string(GetCurrentProcessId())}};
    return vars;
}

bool nameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// s with $PID and the variables set replaced; other $ text stays for expandEnv.
std::string expandVariables(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t j = i + 1;
        while (s[i] == '$' && j < s.size() && nameChar(s[j])) ++j;
        auto it =
            j > i + 1 ? variables().find(lower(s.substr(i + 1, j - i - 1))) : variables().end();
        if (it != variables().end() && (j == s.size() || s[j] != ':')) {
            out += it->second;
            i = j;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// The value at the start of text: a quoted string or a bare word.
std::optional<std::string> value(const std::string& text) {
    if (text.empty()) return std::string();
    if (text[0] == '\'') {
        std::string out;
        for (size_t i = 1; i < text.size(); ++i) {
            if (text[i] != '\'') {
                out += text[i];
            } else if (i + 1 < text.size() && text[i + 1] == '\'') {
                out += '\'';
                ++i;
            } else {
                return out;
            }
        }
        return std::nullopt;
    }
    if (text[0] == '"') {
        auto end = text.find('"', 1);
        if (end == std::string::npos) return std::nullopt;
        return expandEnv(expandVariables(text.substr(1, end - 1)));
    }
    return expandEnv(expandVariables(text.substr(0, text.find_first_of(" \t)"))));
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Starts another stand-in on the script at path, with this one's standard
// handles; its process id, or 0 when it could not be started.
unsigned long startScript(const std::string& path) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n == MAX_PATH) return 0;
    std::string quoted;
    for (char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    std::string args =
        " -NoLogo -NonInteractive -NoProfile -ExecutionPolicy bypass -InputFormat text "
        "-OutputFormat text -Command \"" +
        prelude + quoted + "'\"";
    std::wstring cmd = L"\"" + std::wstring(self, n) + L"\"";
    int len = MultiByteToWideChar(CP_UTF8, 0, args.data(), int(args.size()), nullptr, 0);
    std::wstring wargs(size_t(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, args.data(), int(args.size()), wargs.data(), len);
    cmd += wargs;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return pi.dwProcessId;
}

int runScript(std::istream& in);

// The position of the bracket that closes the one at open, quoted text skipped;
// npos when it is not closed.
size_t closing(const std::string& s, size_t open) {
    const char o = s[open], c = o == '(' ? ')' : '}';
    int depth = 0;
    char quote = 0;
    for (size_t i = open; i < s.size(); ++i) {
        if (quote) {
            if (s[i] == quote) quote = 0;
        } else if (s[i] == '\'' || s[i] == '"') {
            quote = s[i];
        } else if (s[i] == o) {
            ++depth;
        } else if (s[i] == c && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// s split at each sep outside quotes and brackets.
std::vector<std::string> splitTop(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    int depth = 0;
    char quote = 0;
    for (char ch : s) {
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == '(' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == '}') {
            --depth;
        } else if (ch == sep && depth == 0) {
            out.emplace_back();
            continue;
        }
        out.back() += ch;
    }
    return out;
}

std::optional<long long> number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (*end != '\0') return std::nullopt;
    return n;
}

bool pathExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> term(const std::string& text) {
    std::string t = trim(text);
    if (lower(t).rfind("[int](", 0) == 0 && t.back() == ')') {
        std::string inner = trim(t.substr(6, t.size() - 7));
        if (lower(inner).rfind("get-content ", 0) != 0) return std::nullopt;
        auto path = value(trim(inner.substr(12)));
        std::ifstream f(path.value_or(""), std::ios::binary);
        std::stringstream content;
        content << f.rdbuf();
        std::string digits = content.str();
        auto n = number(trim(digits.substr(0, digits.find('\n'))));
        if (!f || !n) return std::nullopt;
        return std::to_string(*n);
    }
    return value(t);
}

// An expression: terms joined by + and - (numbers added, else text joined).
std::optional<std::string> expression(const std::string& text) {
    std::vector<std::pair<char, std::string>> terms{{'+', ""}};
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == '(') {
            ++depth;
        } else if (ch == ')') {
            --depth;
        } else if ((ch == '+' || ch == '-') && depth == 0 && i > 0 && text[i - 1] == ' ' &&
                   i + 1 < text.size() && text[i + 1] == ' ') {
            terms.emplace_back(ch, "");
            continue;
        }
        terms.back().second += ch;
    }
    bool numeric = true;
    long long sum = 0;
    std::string joined;
    for (const auto& [op, t] : terms) {
        auto v = term(t);
        if (!v) return std::nullopt;
        auto n = number(*v);
        numeric = numeric && n.has_value();
        if (!numeric && op == '-') return std::nullopt;
        if (numeric) sum = op == '+' ? sum + *n : sum - *n;
        joined += *v;
    }
    return numeric && terms.size() > 1 ? std::to_string(sum) : joined;
}

std::optional<bool> condition(const std::string& text) {
    std::string c = trim(text);
    std::string lc = lower(c);
    if (lc == "$true") return true;
    if (lc == "$false") return false;
    if (lc.rfind("-not ", 0) == 0) {
        auto v = condition(c.substr(5));
        if (!v) return std::nullopt;
        return !*v;
    }
    if (!c.empty() && c[0] == '(' && closing(c, 0) == c.size() - 1)
        return condition(c.substr(1, c.size() - 2));
    if (lc.rfind("test-path ", 0) == 0) {
        auto path = value(trim(c.substr(10)));
        if (!path) return std::nullopt;
        return pathExists(*path);
    }
    for (const char* op : {" -le ", " -lt ", " -eq ", " -ne ", " -ge ", " -gt "}) {
        auto at = lc.find(op);
        if (at == std::string::npos) continue;
        auto a = expression(c.substr(0, at));
        auto b = expression(c.substr(at + 5));
        auto x = a ? number(*a) : std::nullopt;
        auto y = b ? number(*b) : std::nullopt;
        if (!x || !y) return std::nullopt;
        std::string o(op + 2, 2);
        if (o == "le") return *x <= *y;
        if (o == "lt") return *x < *y;
        if (o == "eq") return *x == *y;
        if (o == "ne") return *x != *y;
        if (o == "ge") return *x >= *y;
        return *x > *y;
    }
    // A lone $name holds when its text is not empty.
    if (c.size() > 1 && c[0] == '$' &&
        std::all_of(c.begin() + 1, c.end(), [](char ch) { return nameChar(ch); }))
        return !variables()[lower(c.substr(1))].empty();
    return std::nullopt;
}

int runBlock(const std::string& body) {
    std::string lines;
    for (const auto& st : splitTop(body, ';')) lines += trim(st) + "\n";
    std::istringstream in(lines);
    return runScript(in);
}

// "<keyword> (<head>) { <body> }" at the start of line: head and body, or nullopt.
std::optional<std::pair<std::string, std::string>> headAndBlock(const std::string& line,
                                                                size_t keyword) {
    size_t open = line.find_first_not_of(" \t", keyword);
    if (open == std::string::npos || line[open] != '(') return std::nullopt;
    size_t close = closing(line, open);
    if (close == std::string::npos) return std::nullopt;
    size_t brace = line.find_first_not_of(" \t", close + 1);
    if (brace == std::string::npos || line[brace] != '{') return std::nullopt;
    size_t end = closing(line, brace);
    if (end == std::string::npos || !trim(line.substr(end + 1)).empty()) return std::nullopt;
    return std::make_pair(line.substr(open + 1, close - open - 1),
                          line.substr(brace + 1, end - brace - 1));
}

// The value after -Name in the parameters text, up to the next parameter.
std::optional<std::string> parameter(const std::string& rest, const std::string& name) {
    std::string lr = lower(rest);
    auto at = lr.find("-" + lower(name) + " ");
    if (at == std::string::npos) return std::nullopt;
    std::string v = trim(rest.substr(at + name.size() + 2));
    if (name == "Path") return value(v);
    return expression(v);
}

bool assign(const std::string& statement) {
    std::string s = trim(statement);
    size_t j = 1;
    while (j < s.size() && nameChar(s[j])) ++j;
    std::string name = lower(s.substr(1, j - 1));
    std::string rest = trim(s.substr(j));
    if (name.empty() || name == "true" || name == "false" || name == "pid") return false;
    if (rest == "++" || rest == "--") {
        auto n = number(variables()[name]);
        if (!n) return false;
        variables()[name] = std::to_string(*n + (rest == "++" ? 1 : -1));
        return true;
    }
    if (rest.empty() || rest[0] != '=') return false;
    auto v = expression(rest.substr(1));
    if (!v) return false;
    variables()[name] = *v;
    return true;
}

// Variables, loops, conditions, waits in milliseconds and file writes. False when
// line is none of these; status becomes 1 when one of them fails.
bool runControl(const std::string& line, int& status) {
    auto space = line.find_first_of(" \t(");
    std::string cmd = lower(line.substr(0, space));
    std::string rest = space == std::string::npos ? "" : trim(line.substr(space));
    bool ok = true;
    if (!line.empty() && line[0] == '$') {
        ok = assign(line);
    } else if (cmd == "while" || cmd == "if") {
        auto hb = headAndBlock(line, cmd.size());
        ok = hb.has_value();
        while (ok) {
            auto holds = condition(hb->first);
            ok = holds.has_value();
            if (!ok || !*holds) break;
            if (runBlock(hb->second) != 0) status = 1;
            if (cmd == "if") break;
        }
    } else if (cmd == "for") {
        auto hb = headAndBlock(line, 3);
        auto parts = hb ? splitTop(hb->first, ';') : std::vector<std::string>{};
        ok = parts.size() == 3 && assign(parts[0]);
        while (ok) {
            auto holds = condition(parts[1]);
            ok = holds.has_value();
            if (!ok || !*holds) break;
            if (runBlock(hb->second) != 0) status = 1;
            ok = assign(parts[2]);
        }
    } else if (cmd == "start-sleep" && lower(rest).rfind("-milliseconds ", 0) == 0) {
        std::cout.flush();
        Sleep(DWORD(std::atoi(rest.c_str() + 14)));
    } else if (cmd == "set-content" || cmd == "add-content") {
        auto path = parameter(rest, "Path");
        auto text = parameter(rest, "Value");
        ok = path && text;
        if (ok) {
            std::ofstream out(
                *path, std::ios::binary | (cmd == "set-content" ? std::ios::trunc : std::ios::app));
            out << *text << "\r\n";
            ok = bool(out);
        }
    } else {
        return false;
    }
    if (!ok) {
        std::cerr << "powershell stand-in: cannot run: " << line << "\n";
        status = 1;
    }
    return true;
}

// ---- What the install and uninstall scripts use: param(), native commands
// with $LASTEXITCODE, throw, New-Service, Set-ItemProperty (registry values),
// Start-Service and Stop-Service (each waiting as PowerShell's do).

// A terminating error: throw, or a failed cmdlet (the scripts set
// $ErrorActionPreference to 'Stop'). It ends the script with status 1.
struct Terminating {
    std::string message;
};

std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
    return out;
}

// The words of a command line: quoted strings, @( ) lists and bare words.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while ((i = text.find_first_not_of(" \t", i)) != std::string::npos) {
        size_t end = std::string::npos;
        if (text.compare(i, 2, "@(") == 0) {
            end = closing(text, i + 1);
            if (end != std::string::npos) ++end;
        } else if (text[i] == '\'') {
            for (end = i + 1; (end = text.find('\'', end)) != std::string::npos; end += 2)
                if (end + 1 >= text.size() || text[end + 1] != '\'') break;
            if (end != std::string::npos) ++end;
        } else if (text[i] == '"') {
            end = text.find('"', i + 1);
            if (end != std::string::npos) ++end;
        } else {
            end = text.find_first_of(" \t", i);
        }
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

std::string wordValue(const std::string& word) {
    auto v = value(word);
    if (!v) throw Terminating{"The string is missing the terminator: " + word};
    return *v;
}

// The -Name value pairs of a cmdlet's arguments, by lower-case name.
std::map<std::string, std::string> cmdletParameters(const std::string& cmdlet,
                                                    const std::string& rest) {
    std::map<std::string, std::string> out;
    auto w = words(rest);
    for (size_t k = 0; k < w.size(); k += 2) {
        if (w[k].size() < 2 || w[k][0] != '-' || k + 1 >= w.size())
            throw Terminating{cmdlet +
                              " : A positional parameter cannot be found that accepts "
                              "argument '" +
                              w[k] + "'."};
        out[lower(w[k].substr(1))] = w[k + 1];
    }
    return out;
}

std::string required(const std::map<std::string, std::string>& params, const std::string& cmdlet,
                     const std::string& name) {
    auto it = params.find(lower(name));
    if (it == params.end())
        throw Terminating{cmdlet + " : Missing an argument for parameter '" + name + "'."};
    return wordValue(it->second);
}

std::string errorText(DWORD code) {
    char* text = nullptr;
    FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = text ? trim(text) : "error " + std::to_string(code);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (text) LocalFree(text);
    return out;
}

// A quoted argument as the C runtime splits command lines.
std::string quoteArg(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

// & program args: runs it with this one's standard handles, waits, and sets $LASTEXITCODE.
void runNative(const std::string& rest) {
    auto w = words(rest);
    if (w.empty()) throw Terminating{"& : The expression after '&' is missing."};
    std::string program = wordValue(w[0]);
    std::string cmd = quoteArg(program);
    for (size_t k = 1; k < w.size(); ++k) cmd += " " + quoteArg(wordValue(w[k]));
    std::wstring wcmd = wide(cmd);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::cout.flush();
    if (!CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
        throw Terminating{"& : The term '" + program +
                          "' is not recognized as the name of a cmdlet, function, script file, "
                          "or operable program."};
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    variables()["lastexitcode"] = std::to_string(code);
}

struct ServiceHandle {
    SC_HANDLE h = nullptr;
    ~ServiceHandle() {
        if (h) CloseServiceHandle(h);
    }
};

void openService(ServiceHandle& svc, const std::string& cmdlet, const std::string& name,
                 DWORD access) {
    ServiceHandle scm;
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm.h) svc.h = OpenServiceW(scm.h, wide(name).c_str(), access);
    if (!svc.h)
        throw Terminating{cmdlet + " : Cannot find any service with service name '" + name + "'."};
}

// The service's state once it has left pending (polled as PowerShell's wait does).
DWORD waitWhile(SC_HANDLE svc, DWORD pending) {
    for (;;) {
        SERVICE_STATUS_PROCESS st{};
        DWORD n = 0;
        if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                                  sizeof st, &n))
            return 0;
        if (st.dwCurrentState != pending) return st.dwCurrentState;
        Sleep(250);
    }
}

void newService(const std::string& rest) {
    const std::string cmdlet = "New-Service";
    auto p = cmdletParameters(cmdlet, rest);
    std::string name = required(p, cmdlet, "Name");
    std::string path = required(p, cmdlet, "BinaryPathName");
    std::string display = p.count("displayname") ? wordValue(p["displayname"]) : name;
    std::string startup = lower(p.count("startuptype") ? wordValue(p["startuptype"]) : "");
    DWORD start = startup == "automatic"  ? SERVICE_AUTO_START
                  : startup == "disabled" ? SERVICE_DISABLED
                                          : SERVICE_DEMAND_START;
    ServiceHandle scm, svc;
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (scm.h)
        svc.h = CreateServiceW(scm.h, wide(name).c_str(), wide(display).c_str(), SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL,
                               wide(path).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc.h)
        throw Terminating{
            cmdlet + " : Service '" + name +
            "' cannot be created due to the following error: " + errorText(GetLastError())};
}

void startService(const std::string& rest) {
    const std::string cmdlet = "Start-Service";
    std::string name = required(cmdletParameters(cmdlet, rest), cmdlet, "Name");
    ServiceHandle svc;
    openService(svc, cmdlet, name, SERVICE_START | SERVICE_QUERY_STATUS);
    if (!StartServiceW(svc.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        throw Terminating{
            cmdlet + " : Service '" + name +
            "' cannot be started due to the following error: " + errorText(GetLastError())};
    if (waitWhile(svc.h, SERVICE_START_PENDING) != SERVICE_RUNNING)
        throw Terminating{cmdlet + " : Failed to start service '" + name + "'."};
}

void stopService(const std::string& rest) {
    const std::string cmdlet = "Stop-Service";
    std::string name = required(cmdletParameters(cmdlet, rest), cmdlet, "Name");
    ServiceHandle svc;
    openService(svc, cmdlet, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &st) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        throw Terminating{
            cmdlet + " : Service '" + name +
            "' cannot be stopped due to the following error: " + errorText(GetLastError())};
    if (waitWhile(svc.h, SERVICE_STOP_PENDING) != SERVICE_STOPPED)
        throw Terminating{cmdlet + " : Failed to stop service '" + name + "'."};
}

// Set-ItemProperty on a registry key of HKLM:, a String or MultiString value.
void setItemProperty(const std::string& rest) {
    const std::string cmdlet = "Set-ItemProperty";
    auto p = cmdletParameters(cmdlet, rest);
    std::string path = required(p, cmdlet, "Path");
    std::string name = required(p, cmdlet, "Name");
    std::string type = lower(p.count("type") ? wordValue(p["type"]) : "string");
    if (lower(path).rfind("hklm:\\", 0) != 0 || !p.count("value") ||
        (type != "string" && type != "multistring"))
        throw Terminating{cmdlet + " : cannot run in the stand-in: " + rest};
    std::wstring data;
    const std::string& v = p["value"];
    if (v.compare(0, 2, "@(") == 0) {
        for (auto& item : splitTop(v.substr(2, v.size() - 3), ','))
            data += wide(wordValue(trim(item))) + L'\0';
    } else {
        data = wide(wordValue(v)) + L'\0';
    }
    if (type == "multistring") data += L'\0';
    HKEY key = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(path.substr(6)).c_str(), 0, KEY_SET_VALUE, &key);
    if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExW(
            key, wide(name).c_str(), 0, type == "multistring" ? REG_MULTI_SZ : REG_SZ,
            reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size() * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    if (rc != ERROR_SUCCESS)
        throw Terminating{cmdlet + " : Cannot set '" + name + "' at '" + path +
                          "': " + errorText(DWORD(rc))};
}

// One of the commands above: false when line is none of them.
bool runInstallCommand(const std::string& line) {
    auto space = line.find_first_of(" \t");
    std::string cmd = lower(line.substr(0, space));
    std::string rest = space == std::string::npos ? "" : trim(line.substr(space));
    if (cmd == "&") {
        runNative(rest);
    } else if (cmd == "throw") {
        throw Terminating{rest.empty() ? "ScriptHalted" : wordValue(rest)};
    } else if (cmd == "new-service") {
        newService(rest);
    } else if (cmd == "start-service") {
        startService(rest);
    } else if (cmd == "stop-service") {
        stopService(rest);
    } else if (cmd == "set-itemproperty") {
        setItemProperty(rest);
    } else {
        return false;
    }
    return true;
}

// powershell -File script -Name value ...: the script's param() block takes its
// defaults and then the named arguments; $PSScriptRoot is the script's folder.
int runFile(const std::vector<std::string>& args, size_t at) {
    if (at >= args.size()) refuse("missing script path after -File");
    std::string path = args[at++];
    std::ifstream script(utf8Path(path), std::ios::binary);
    if (!script) {
        std::cerr << "The argument '" << path << "' to the -File parameter does not exist.\n";
        return 1;
    }
    std::stringstream text;
    text << script.rdbuf();
    std::string body = text.str();
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    std::erase(body, '\r');
    auto folder = std::filesystem::absolute(utf8Path(path)).parent_path().u8string();
    variables()["psscriptroot"] = std::string(folder.begin(), folder.end());
    // Comments and blank lines may come before param().
    size_t start = 0;
    while (start < body.size()) {
        size_t eol = body.find('\n', start);
        std::string l = trim(body.substr(start, eol - start));
        if (!l.empty() && l[0] != '#') break;
        start = eol == std::string::npos ? body.size() : eol + 1;
    }
    std::map<std::string, bool> declared;
    try {
        if (lower(body.substr(start, 6)) == "param(") {
            size_t close = closing(body, start + 5);
            if (close == std::string::npos) refuse("param( is not closed in " + path);
            for (auto& decl : splitTop(body.substr(start + 6, close - start - 6), ',')) {
                std::string d = trim(decl);
                while (!d.empty() && (d[0] == '\n' || d[0] == ' ')) d = trim(d.substr(1));
                if (!d.empty() && d[0] == '[') d = trim(d.substr(d.find(']') + 1));
                size_t eq = d.find('=');
                std::string name = lower(trim(d.substr(1, eq == std::string::npos ? eq : eq - 1)));
                declared[name] = true;
                auto v = eq == std::string::npos ? std::string() : expression(d.substr(eq + 1));
                if (!v) refuse("cannot evaluate the default of $" + name);
                variables()[name] = *v;
            }
            body.erase(0, close + 1);
        }
        for (; at < args.size(); at += 2) {
            std::string name = lower(args[at].substr(args[at].empty() ? 0 : 1));
            if (args[at].empty() || args[at][0] != '-' || !declared.count(name) ||
                at + 1 >= args.size())
                throw Terminating{"A parameter cannot be found that matches parameter name '" +
                                  args[at] + "'."};
            variables()[name] = args[at + 1];
        }
        std::istringstream lines(body);
        return runScript(lines);
    } catch (const Terminating& t) {
        std::cout.flush();
        std::cerr << t.message << "\n";
        return 1;
    }
}

int runScript(std::istream& in) {
    std::string line;
    int status = 0;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (runInstallCommand(line)) continue;
        if (runControl(line, status)) continue;
        auto space = line.find_first_of(" \t(");
        std::string cmd = lower(line.substr(0, space));
        std::string rest = space == std::string::npos ? "" : trim(line.substr(space));
        if (cmd == "write-output" || cmd == "write-host" || cmd == "echo") {
            auto v = value(rest);
            if (!v) {
                std::cerr << "The string is missing the terminator: " << line << "\n";
                status = 1;
                continue;
            }
            std::cout << *v << "\n";
        } else if (cmd == "[console]::error.writeline" || cmd == "[console]::error.write" ||
                   cmd == "[console]::out.write") {
            auto open = rest.find('(');
            auto v = open == std::string::npos ? std::nullopt : value(trim(rest.substr(open + 1)));
            if (!v) {
                std::cerr << "Unexpected token in expression: " << line << "\n";
                status = 1;
                continue;
            }
            std::ostream& to = cmd == "[console]::out.write" ? std::cout : std::cerr;
            // One write: standard error is unbuffered, and a line in pieces
            // would reach the reader in pieces.
            to << *v + (cmd == "[console]::error.writeline" ? "\n" : "");
            to.flush();
        } else if (cmd == "get-content") {
            auto v = value(rest);
            std::ifstream f(utf8Path(v.value_or("")), std::ios::binary);
            if (!v || !f) {
                std::cerr << "Get-Content : Cannot find path '" << v.value_or(rest)
                          << "' because it does not exist.\n";
                status = 1;
                continue;
            }
            std::cout << f.rdbuf();
            std::cout.flush();
        } else if (cmd == "get-childitem" && lower(rest) == "-name") {
            // The names in the current directory, sorted as PowerShell does, ignoring case.
            std::vector<std::string> names;
            WIN32_FIND_DATAA found;
            HANDLE h = FindFirstFileA("*", &found);
            if (h != INVALID_HANDLE_VALUE) {
                do {
                    std::string name = found.cFileName;
                    if (name != "." && name != "..") names.push_back(name);
                } while (FindNextFileA(h, &found));
                FindClose(h);
            }
            std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
                return lower(a) < lower(b);
            });
            for (auto& name : names) std::cout << name << "\n";
            std::cout.flush();
        } else if (cmd == "out-null" && rest.empty()) {
            // Discards its input, and alone on a line it has none.
        } else if (cmd == "start-sleep") {
            std::cout.flush();
            Sleep(DWORD(std::atoi(rest.c_str())) * 1000);
        } else if (cmd == "start-process" && rest.rfind("-NoNewWindow -PassThru ", 0) == 0) {
            auto v = value(trim(rest.substr(23)));
            unsigned long pid = v ? startScript(*v) : 0;
            if (pid == 0) {
                std::cerr << "Start-Process : This command cannot be run: " << rest << "\n";
                status = 1;
                continue;
            }
            std::cout << pid << "\n";
            std::cout.flush();
        } else if (cmd == "exit") {
            std::cout.flush();
            return rest.empty() ? status : std::atoi(rest.c_str());
        } else {
            std::cerr << line.substr(0, space) << " : The term '" << line.substr(0, space)
                      << "' is not recognized as the name of a cmdlet, function, script file, "
                         "or operable program.\n";
            status = 1;
        }
    }
    return status;
}

// The arguments as UTF-8: the C runtime's argv holds them in the ANSI code
// page, which has no room for most of Unicode.
std::vector<std::string> utf8Args() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i) {
        int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string a(size_t(n > 0 ? n - 1 : 0), '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
        args.push_back(std::move(a));
    }
    if (argv) LocalFree(argv);
    return args;
}

}  // namespace

int main() {
    std::vector<std::string> args = utf8Args();
    if (const char* log = std::getenv("ORV_POWERSHELL_LOG"); log && *log) {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        for (auto& a : args) out << a << '\0';
        out << '\n';
    }
    // An administrator's command line: powershell -ExecutionPolicy Bypass -File script ...
    if (auto file = std::find(args.begin(), args.end(), "-File"); file != args.end()) {
        for (auto a = args.begin(); a != file; ++a) {
            if (*a == "-ExecutionPolicy" && a + 1 != file) {
                ++a;
            } else if (*a != "-NoLogo" && *a != "-NoProfile" && *a != "-NonInteractive") {
                refuse("unexpected option before -File: " + *a);
            }
        }
        return runFile(args, size_t(file - args.begin()) + 1);
    }
    size_t at = 0;
    auto want = [&](const std::string& opt) {
        if (at >= args.size()) refuse("missing option " + opt);
        if (args[at] != opt) refuse("expected option " + opt + ", got '" + args[at] + "'");
        ++at;
    };
    for (const char* opt : {"-NoLogo", "-NonInteractive", "-NoProfile", "-ExecutionPolicy"})
        want(opt);
    if (at >= args.size()) refuse("missing execution policy");
    std::string policy = args[at++];
    if (policy != "bypass" && policy != "unrestricted")
        refuse("unexpected execution policy '" + policy + "'");
    for (const char* opt : {"-InputFormat", "text", "-OutputFormat", "text"}) want(opt);

    std::vector<std::string> opts;
    while (at < args.size() && args[at] != "-Command") opts.push_back(args[at++]);
    if (at >= args.size()) refuse("missing -Command");
    if (++at >= args.size()) refuse("missing command text after -Command");
    std::string cmd = args[at++];
    scriptArgs.assign(args.begin() + std::ptrdiff_t(at), args.end());
    std::string joined;
    for (auto& o : opts) joined += (joined.empty() ? "" : " ") + o;
    if (policy == "bypass" && at < args.size())
        refuse("unexpected arguments after the command text");
    if (policy == "unrestricted" && !opts.empty())
        refuse("unexpected options before -Command: " + joined);
    if (cmd.size() < prelude.size() + 1 || cmd.compare(0, prelude.size(), prelude) != 0 ||
        cmd.back() != '\'')
        refuse("unexpected command text: " + cmd);
    std::string path = unquotePath(cmd.substr(prelude.size(), cmd.size() - prelude.size() - 1));
    if (path.empty()) refuse("empty script path");

    std::ifstream script(utf8Path(path), std::ios::binary);
    if (!script) {
        std::cerr << "& : The term '" << path
                  << "' is not recognized as the name of a script file.\n";
        return 1;
    }
    std::string first;
    std::getline(script, first);
    if (first.compare(0, 3, "\xEF\xBB\xBF") == 0) first.erase(0, 3);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    std::string shebang;
    if (first.compare(0, 2, "#!") == 0) {
        shebang = first.substr(2);
        if (!shebang.empty() && shebang[0] == ' ') shebang.erase(0, 1);
    }
    std::string interp = shebang.substr(0, shebang.find(' '));
    bool isPowerShell = lower(interp).find("powershell") != std::string::npos;
    if (policy == "bypass") {
        // The agent must pass exactly the options of a "#! powershell ..." line.
        std::string tail;
        if (isPowerShell && shebang.find(' ') != std::string::npos)
            tail = shebang.substr(shebang.find(' ') + 1);
        if (joined != tail) refuse("options '" + joined + "' do not match the script's first line");
    }
    if (!shebang.empty() && !isPowerShell) {
        std::cerr << "powershell stand-in: interpreter " << interp << " not found for " << path
                  << "\n";
        return 127;
    }
    script.clear();
    script.seekg(0);
    std::stringstream text;
    text << script.rdbuf();
    std::string body = text.str();
    if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) body.erase(0, 3);
    std::istringstream lines(body);
    return runScript(lines);
}

/*
 * Decodes the platform's serialized records, JSON objects holding a class name and an array of
 * positional data, into C++ structs described by field tables. parseRecord unwraps the envelope,
 * checks class and element count, and hands the array to decodeFields, unless the table's dispatch
 * function takes over. decodeFields runs one Decoder over the table's fields, and each value is
 * converted by its kind and stored through an untyped member pointer. Plain mismatches come back
 * as errors naming the field; failures deep in a list or map are thrown as Abort, logged with a
 * trace and reduced to one general error. A per-thread depth counter limits nested parseRecord
 * calls.
 */
#include "qxclient/cr_object.h"

#include "base/log.h"
#include "base/verbs.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
// Defined just where the header exists; elsewhere backtraceText returns an empty string and
// decodeFields leaves out the trace line.
#define ORV_HAVE_BACKTRACE 1
#endif

namespace ostrevo::qxclient {

using nlohmann::json;

namespace {

// Put in front of the table's name to form the expected class: a table named Foo accepts
// "Quorvex::Foo".
constexpr const char* classPrefix = "Quorvex::";
// These three limits count bytes. They bound what a single bad record can add to a log line or
// error message, since its size is set by the input.
constexpr size_t maxBacktrace = 10240;
constexpr size_t maxRendering = 2048;
constexpr size_t maxClassText = 1024;

// Declared ahead of its definition because the constructor of Abort calls it.
std::string backtraceText();

// A conversion inside a list or map that cannot be done: ends the decoding of
// the record being decoded (caught in decodeFields of that record). The trace
// is taken here, where the failure is, not after unwinding.
struct Abort {
    // Does not derive from std::exception, so decodeFields has a separate handler for it, which
    // can pick up the trace.
    explicit Abort(std::string w) : what(std::move(w)), trace(backtraceText()) {}
    std::string what;
    std::string trace;
};

// Number of parseRecord calls now open on this thread. Being thread-local, it needs no lock, and
// parses on other threads do not use up the limit.
thread_local int parseDepth = 0;

// Ties the count to a scope, so every return and every exception out of parseRecord gives the
// level back. A copy would decrement twice for one increment, hence the deleted copy operations.
struct DepthGuard {
    DepthGuard() { ++parseDepth; }
    ~DepthGuard() { --parseDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// Type names for messages. The three number representations share one name, so a message does not
// depend on how the parser stored the number.
const char* jsonTypeName(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        case json::value_t::string:
            return "string";
        case json::value_t::boolean:
            return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "number";
        case json::value_t::binary:
            return "binary";
        case json::value_t::discarded:
            return "discarded";
    }
    return "unknown";
}

// Names an element type with its width, as in "int64", where kindName says "int". Kinds that are
// not scalars fall back to kindName.
const char* scalarName(FieldKind k) {
    switch (k) {
        case FieldKind::String:
            return "string";
        case FieldKind::Bool:
            return "bool";
        case FieldKind::Int:
            return "int64";
        case FieldKind::Uint:
            return "uint64";
        case FieldKind::Float:
            return "float64";
        default:
            return kindName(k);
    }
}

// Iterative, so hostile nesting cannot exhaust the stack.
bool nestedDeeperThan(const json& v, int limit) {
    // The value itself is level 1 and only containers are pushed. With limit 2, [[1]] passes,
    // while [[[]]] has a container at level 3 and is too deep.
    std::vector<std::pair<const json*, int>> stack{{&v, 1}};
    while (!stack.empty()) {
        // Copies the entry before pop_back removes it; a reference would dangle during the pushes
        // below.
        auto [p, depth] = stack.back();
        stack.pop_back();
        if (!p->is_structured()) continue;
        if (depth > limit) return true;
        for (const auto& child : *p) {
            if (child.is_structured()) stack.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

// A bounded, compact rendering. With hideStrings, string values show only their
// length (bundles carry credentials and input values) except the class names.
class Renderer {
  public:
    // Good for one rendering per object, because out_ and cut_ are not reset. The cap excludes the
    // closing dots, so the result is at most cap + 3 bytes.
    Renderer(size_t cap, bool hideStrings) : cap_(cap), hide_(hideStrings) {}

    std::string operator()(const json& v) {
        walk(v, 0, false);
        if (cut_) out_ += "...";
        return out_;
    }

  private:
    void put(std::string_view s) {
        if (cut_) return;
        // Fills up to the cap exactly, then stops all further output: with cap 10 and 8 bytes
        // written, a 5-byte piece adds 2. A piece that just fits is not a cut. out_ never exceeds
        // cap_ here, so the subtraction cannot wrap.
        if (out_.size() + s.size() > cap_) {
            out_.append(s.substr(0, cap_ - out_.size()));
            cut_ = true;
            return;
        }
        out_.append(s);
    }

    void walk(const json& v, int depth, bool isClass) {
        if (cut_) return;
        // Bounds the recursion. The outermost value has depth 0, so containers at depths 0 to 15
        // are opened and deeper ones are abbreviated; scalars at depth 16 are still written.
        if (v.is_structured() && depth >= 16) {
            put(v.is_object() ? "{...}" : "[...]");
            return;
        }
        switch (v.type()) {
            case json::value_t::object: {
                put("{");
                bool first = true;
                for (const auto& [k, child] : v.items()) {
                    if (cut_) return;
                    if (!first) put(",");
                    first = false;
                    put(quote(k));
                    put(":");
                    // The flag covers just the direct value of this key. A string inside an array
                    // under "json_class" is hidden like other strings.
                    walk(child, depth + 1, k == "json_class");
                }
                put("}");
                break;
            }
            case json::value_t::array: {
                put("[");
                bool first = true;
                for (const auto& child : v) {
                    if (cut_) return;
                    if (!first) put(",");
                    first = false;
                    walk(child, depth + 1, false);
                }
                put("]");
                break;
            }
            case json::value_t::string: {
                const auto& s = v.get_ref<const std::string&>();
                if (hide_ && !isClass) {
                    // A hidden string of 12 bytes appears as string(12), which still tells an
                    // empty value from a filled one.
                    put(fmt::format("string({})", s.size()));
                } else {
                    put(quote(s));
                }
                break;
            }
            case json::value_t::binary:
                put("binary");
                break;
            case json::value_t::discarded:
                put("discarded");
                break;
            default:
                // Strings never get here, so dump cannot throw over invalid UTF-8.
                put(v.dump());
                break;  // scalars: null, bool, number
        }
    }

    size_t cap_;
    bool hide_;
    bool cut_ = false;
    std::string out_;
};

// The class value as text: a string as it is, anything else rendered.
std::string classText(const json& cls) {
    if (cls.is_string()) {
        const auto& s = cls.get_ref<const std::string&>();
        if (s.size() <= maxClassText) return s;
        return s.substr(0, maxClassText) + "...";
    }
    // Strings are shown in this rendering, since the class value is what the message is about. A
    // number 5 in place of a class name gives the text 5.
    return Renderer(maxClassText, false)(cls);
}

std::string backtraceText() {
#ifdef ORV_HAVE_BACKTRACE
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    if (symbols == nullptr) return {};
    std::string out;
    // The size is tested before each frame, so the last one may run past the limit; the resize
    // below trims it.
    for (int k = 0; k < n && out.size() < maxBacktrace; ++k) {
        out += symbols[k];
        out += '\n';
    }
    // backtrace_symbols allocates the array and its texts as one block, so one free releases all
    // of it and the single strings must not be freed.
    std::free(symbols);
    if (out.size() > maxBacktrace) out.resize(maxBacktrace);
    return out;
#else
    return {};
#endif
}

// Number conversions. Out-of-range values saturate; nothing here may be undefined.
constexpr double two63 = 9223372036854775808.0;
// Both powers of two are exact as doubles, whereas the largest int64 and uint64 would round up to
// them. That is why the upper limits are tested with >= against these constants.
constexpr double two64 = 18446744073709551616.0;

std::int64_t saturateInt(double x) {
    // NaN must go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it. The lower test is strict because -2^63 itself fits.
    if (std::isnan(x)) return 0;
    if (x >= two63) return std::numeric_limits<std::int64_t>::max();
    if (x < -two63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);  // truncates toward zero
}

std::int64_t intFromJson(const json& v, bool roundHalfUp) {
    // The library counts unsigned numbers as integers too, hence the second condition. Integers
    // avoid the detour through double, which would lose digits above 2^53.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(u);
    }
    double x = v.get<double>();
    // Half up for whole-number exactness on both signs: -2.5 -> -2, -3 -> -3.
    return saturateInt(roundHalfUp ? std::floor(x + 0.5) : x);
}

std::uint64_t uintFromJson(const json& v) {
    // Tested before the signed case, which is also true for unsigned numbers and would turn those
    // above the int64 maximum negative.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // Negative numbers become 0 instead of wrapping to huge values.
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    // Drops the fraction: 3.9 gives 3, and -0.5 gives 0 through the next test.
    double x = std::trunc(v.get<double>());
    if (std::isnan(x) || x <= 0) return 0;
    if (x >= two64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

Time timeFromJson(const json& v) {
    double x = v.get<double>();
    // Written as a negation so that NaN is caught as well. Numbers below 1, such as 0, -5 or 0.5,
    // give the zero Time.
    if (!(x >= 1)) return Time{};
    using std::chrono::duration_cast;
    // Whole seconds that Time can hold, less one, which leaves room for the fraction added at the
    // end.
    const auto maxSeconds =
        duration_cast<std::chrono::seconds>(Time::max().time_since_epoch()).count() - 1;
    double whole = std::trunc(x);
    // Compared as doubles before the cast, so neither the cast nor the sum can overflow; such
    // values become the latest Time.
    if (whole >= static_cast<double>(maxSeconds)) return Time::max();
    auto secs = static_cast<std::int64_t>(whole);
    if (v.is_number_integer()) return Time{} + std::chrono::seconds(secs);
    // For 1.5, whole is 1 and the rest gives 500000000 ns. The clamps keep the value within one
    // second.
    auto nanos = static_cast<std::int64_t>((x - whole) * 1e9);
    if (nanos < 0) nanos = 0;
    if (nanos > 999999999) nanos = 999999999;
    return Time{} + duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                  std::chrono::nanoseconds(nanos));
}

// Calls f.template operator()<E>() with E the C++ type of a scalar kind.
template <typename F>
decltype(auto) onScalar(FieldKind k, F&& f) {
    // The branches must all yield the same return type, so a callback returns void or Error and
    // not a value of type E.
    switch (k) {
        case FieldKind::String:
            return f.template operator()<std::string>();
        case FieldKind::Bool:
            return f.template operator()<bool>();
        case FieldKind::Int:
            return f.template operator()<std::int64_t>();
        case FieldKind::Uint:
            return f.template operator()<std::uint64_t>();
        case FieldKind::Float:
            return f.template operator()<double>();
        default:
            break;
    }
    // Reached when a table gives a list or map an element kind outside the five above.
    // decodeFields catches it like other standard exceptions.
    throw std::logic_error("field table names a non-scalar element kind");
}

// Whether a value converts to a scalar kind without loss of meaning.
bool convertible(const json& v, FieldKind k) {
    // Numbers convert to each number kind, even 2.7 to an integer, but nothing crosses types: "5"
    // is not a number and true is not 1. Null converts to nothing, so callers handle it
    // beforehand.
    switch (k) {
        case FieldKind::String:
            return v.is_string();
        case FieldKind::Bool:
            return v.is_boolean();
        case FieldKind::Int:
        case FieldKind::Uint:
        case FieldKind::Float:
            return v.is_number();
        default:
            return false;
    }
}

// One element of a list or map value; integers truncate here.
template <typename E>
E scalarElement(const json& v, FieldKind k, bool nullIsZero) {
    // List fields accept null elements, map values do not. As an int list, [1,null,2.9] gives 1,
    // 0, 2, while {"a":[null]} in a map of lists ends in the Abort below.
    if (v.is_null() && nullIsZero) return E{};
    if (!convertible(v, k)) {
        throw Abort(fmt::format("cannot convert {} to {}", jsonTypeName(v), scalarName(k)));
    }
    // onScalar derives E from the same kind k, so the check above also covers the get calls here.
    if constexpr (std::is_same_v<E, std::string>) {
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<E, bool>) {
        return v.get<bool>();
    } else if constexpr (std::is_same_v<E, std::int64_t>) {
        return intFromJson(v, false);
    } else if constexpr (std::is_same_v<E, std::uint64_t>) {
        return uintFromJson(v);
    } else {
        return v.get<double>();
    }
}

template <typename E>
std::vector<E> scalarList(const json& arr, FieldKind k, bool nullIsZero) {
    // Collected in a local vector, so an Abort halfway leaves the target's member as it was.
    std::vector<E> out;
    out.reserve(arr.size());
    for (const auto& v : arr) out.push_back(scalarElement<E>(v, k, nullIsZero));
    return out;
}

// Writes JSON values into the members of one target. The void pointers carry no type, so each cast
// relies on the table: f.member must point to exactly the C++ type that f.kind stands for.
class Decoder {
  public:
    Decoder(const RecordTable& t, void* target) : t_(t), target_(target) {}

    Error field(const FieldDef& f, const json& v) {
        void* p = f.member(target_);
        // 1: null gives the zero value.
        if (v.is_null()) {
            // Null is accepted for every kind, records and lists included; clear knows the
            // member's type.
            f.clear(p);
            return {};
        }
        // A case that finds its JSON type stores the value and returns. Otherwise it breaks out to
        // the shared mismatch report after the switch.
        switch (f.kind) {
            case FieldKind::String:
                if (v.is_string()) {
                    *static_cast<std::string*>(p) = v.get<std::string>();
                    return {};
                }
                break;
            case FieldKind::Bool:
                if (v.is_boolean()) {
                    *static_cast<bool*>(p) = v.get<bool>();
                    return {};
                }
                break;
            case FieldKind::Float:
                if (v.is_number()) {
                    *static_cast<double*>(p) = v.get<double>();
                    return {};
                }
                break;
            case FieldKind::Any:
                // Checked before the copy, because copying a json value recurses once per level.
                if (nestedDeeperThan(v, maxParseDepth)) return tooDeep(f);
                *static_cast<json*>(p) = v;
                return {};
            case FieldKind::MapAny:
                if (v.is_object()) {
                    if (nestedDeeperThan(v, maxParseDepth)) return tooDeep(f);
                    std::map<std::string, json> m;
                    for (const auto& [k, child] : v.items()) m.emplace(k, child);
                    *static_cast<std::map<std::string, json>*>(p) = std::move(m);
                    return {};
                }
                break;
            case FieldKind::Int:  // 3
                // A single integer field rounds, so 2.6 is stored as 3, while the same number
                // inside a list or map is cut to 2.
                if (v.is_number()) {
                    *static_cast<std::int64_t*>(p) = intFromJson(v, true);
                    return {};
                }
                break;
            case FieldKind::Time:  // 4 (every number the reader gives)
                if (v.is_number()) {
                    *static_cast<Time*>(p) = timeFromJson(v);
                    return {};
                }
                break;
            case FieldKind::Uint:  // 6
                if (v.is_number()) {
                    *static_cast<std::uint64_t*>(p) = uintFromJson(v);
                    return {};
                }
                break;
            case FieldKind::Record:  // 7
                // The nested record is decoded in place at p, and its error is passed on without
                // this field's name.
                if (v.is_object()) return f.nested(p, v);
                break;
            case FieldKind::List:  // 8
                if (v.is_array()) {
                    onScalar(f.elem, [&]<typename E>() {
                        *static_cast<std::vector<E>*>(p) = scalarList<E>(v, f.elem, true);
                    });
                    return {};
                }
                break;
            case FieldKind::Map:
            case FieldKind::MapList:  // 9
                if (v.is_object()) return map(f, p, v);
                break;
            case FieldKind::RecordList:  // 10
                if (v.is_array()) return f.nested(p, v);
                break;
        }
        // 11: nothing applies.
        logf("vType: {}; vKind:{}", quote(jsonTypeName(v)), static_cast<int>(v.type()));
        // Adds the nested record's name to the type when the field has a nested table.
        std::string type = f.nestedTable ? f.typeName + f.nestedTable().name : f.typeName;
        logf("fType: FieldDef{{position:{}, name:{}, type:{}}}; fKind:{}", f.position,
             quote(f.name), quote(type), static_cast<int>(f.kind));
        // For a string found at position 3 in integer field n of table R, the message starts with
        // R[3=n] and ends with "(int) but is string".
        return errorf("{}[{}={}] should be {} ({}) but is {}", t_.name, f.position, f.name, type,
                      kindName(f.kind), jsonTypeName(v));
    }

  private:
    Error tooDeep(const FieldDef& f) {
        return errorf("{}[{}={}] is nested too deeply", t_.name, f.position, f.name);
    }

    Error map(const FieldDef& f, void* p, const json& obj) {
        return onScalar(f.elem, [&]<typename E>() -> Error {
            // Both forms build a local map and move it in at the end, so a failing entry leaves
            // the member unchanged.
            if (f.kind == FieldKind::Map) {
                std::map<std::string, E> m;
                for (const auto& [k, v] : obj.items()) {
                    // Null is a harder failure than a wrong type: it abandons the record with a
                    // logged trace and the general error, while a wrong type returns an error
                    // naming the field.
                    if (v.is_null()) throw Abort(fmt::format("null value for key {}", quote(k)));
                    if (!convertible(v, f.elem)) return mapError(f, v);
                    // The value has passed both tests above, so this call cannot throw an Abort.
                    m.emplace(k, scalarElement<E>(v, f.elem, false));
                }
                *static_cast<std::map<std::string, E>*>(p) = std::move(m);
                return {};
            }
            std::map<std::string, std::vector<E>> m;
            for (const auto& [k, v] : obj.items()) {
                if (v.is_null()) throw Abort(fmt::format("null value for key {}", quote(k)));
                // Covers values that are not lists. A wrong element inside a list throws from
                // scalarList instead.
                if (!v.is_array()) return mapError(f, v);
                m.emplace(k, scalarList<E>(v, f.elem, false));
            }
            *static_cast<std::map<std::string, std::vector<E>>*>(p) = std::move(m);
            return {};
        });
    }

    Error mapError(const FieldDef& f, const json& v) {
        // An int map holding a string reads "should be map of int64 but got map of string"; for a
        // map of lists the wanted type is "[]int64".
        std::string want = f.kind == FieldKind::MapList ? std::string("[]") + scalarName(f.elem)
                                                        : std::string(scalarName(f.elem));
        return errorf("{}[{}={}] should be map of {} but got map of {}", t_.name, f.position,
                      f.name, want, jsonTypeName(v));
    }

    const RecordTable& t_;
    void* target_;
};

Error decodeFields(const RecordTable& t, void* target, const json& original, const json& data) {
    Decoder d(t, target);
    // Stays empty for standard exceptions, which carry no trace, and on platforms without
    // backtraces.
    std::string trace;
    try {
        for (const auto& f : t.fields) {
            // The index is not checked by the library. It holds because makeTable keeps positions
            // below t.positions and parseRecord has required at least that many elements. The
            // first error stops the loop, and fields stored before it keep their new values, so a
            // caller must not use the target after an error.
            if (Error err = d.field(f, data[f.position])) return err;
        }
        return {};
    } catch (const Abort& a) {
        // Logs the whole record as received, envelope included, with string values hidden.
        logf("Panic while parsing {} with {} fields due to {} (json={})", t.name, t.positions,
             a.what, Renderer(maxRendering, true)(original));
        trace = a.trace;
    } catch (const std::exception& e) {
        logf("Panic while parsing {} with {} fields due to {} (json={})", t.name, t.positions,
             e.what(), Renderer(maxRendering, true)(original));
    }
    if (!trace.empty()) logf("Panic backtrace: {}", trace);
    // The caller gets no detail; the cause is in the log lines above.
    return Error("panic while parsing json");
}

}  // namespace

const char* kindName(FieldKind kind) {
    // Without a default case, compilers can warn when a new kind has no name here. A value outside
    // the enum reaches the last return.
    switch (kind) {
        case FieldKind::String:
            return "string";
        case FieldKind::Bool:
            return "bool";
        case FieldKind::Int:
            return "int";
        case FieldKind::Uint:
            return "uint";
        case FieldKind::Float:
            return "float";
        case FieldKind::Time:
            return "time";
        case FieldKind::Any:
            return "any";
        case FieldKind::Record:
            return "record";
        case FieldKind::RecordList:
            return "list of records";
        case FieldKind::List:
            return "list";
        case FieldKind::Map:
            return "map";
        case FieldKind::MapList:
            return "map of lists";
        case FieldKind::MapAny:
            return "map of any";
    }
    return "unknown";
}

RecordTable makeTable(std::string name, std::size_t positions, std::vector<FieldDef> fields) {
    for (size_t k = 0; k < fields.size(); ++k) {
        // Positions must rise strictly and stay below the record's count. With 5 positions, 0, 2,
        // 4 is accepted and the gaps are ignored when decoding; 2, 2 or a 5 is refused.
        if (fields[k].position >= positions ||
            (k > 0 && fields[k].position <= fields[k - 1].position)) {
            throw std::logic_error("bad field table for " + name);
        }
    }
    RecordTable t;
    t.name = std::move(name);
    t.positions = positions;
    t.fields = std::move(fields);
    return t;
}

Error parseRecord(const RecordTable& t, void* target, const json& original) {
    // Tested before the guard counts this call, so at most maxParseDepth calls are open at once on
    // a thread.
    if (parseDepth >= maxParseDepth) return errorf("json for {} is nested too deeply", t.name);
    DepthGuard guard;
    const std::string& R = t.name;
    if (!original.is_object()) return errorf("json for {} is not a hash with string keys", R);
    const json* obj = &original;
    // Both wrappers are optional and are peeled in this order, so {"bundle":{"policy":{...}}}
    // loses both layers. A bundle inside a policy is not opened. obj points into original and
    // nothing is copied.
    for (const char* key : {"bundle", "policy"}) {
        auto it = obj->find(key);
        if (it == obj->end()) continue;
        if (!it->is_object())
            return errorf("json for {} is not a serialized object ({} missing)", R, key);
        obj = &*it;
    }
    auto cls = obj->find("json_class");
    if (cls == obj->end())
        return errorf("json for {} is not a serialized object (json_class missing)", R);
    auto data = obj->find("data");
    if (data == obj->end())
        return errorf("json for {} is not a serialized object (data missing)", R);
    if (!data->is_array()) return errorf("data portion of serialized {} is not an array", R);

    // The dispatch function chooses by class and receives the record with its wrappers. The class
    // and count checks below are skipped for it, but the depth guard stays in force, so records it
    // parses through here count as nested.
    if (t.dispatch) {
        try {
            return t.dispatch(*cls, original, target);
        } catch (const std::exception& e) {
            logf("Panic while parsing {} with {} fields due to {} (json={})", R, t.positions,
                 e.what(), Renderer(maxRendering, true)(original));
            return Error("panic while parsing json");
        }
    }

    std::string expected = classPrefix + R;
    // The string test comes first because get_ref throws on another type.
    if (!cls->is_string() || cls->get_ref<const std::string&>() != expected) {
        return errorf("expected {} not {}", expected, classText(*cls));
    }
    // Extra elements at the end are accepted and ignored: with 4 positions, 3 elements fail and 6
    // pass. A platform can thus append fields without breaking this reader.
    if (data->size() < t.positions) {
        return errorf("too few elements for {}: got {} need {}", R, data->size(), t.positions);
    }
    return decodeFields(t, target, original, *data);
}

std::string serializedClassText(const json& cls) {
    // Makes the bounded class text available outside this anonymous namespace.
    return classText(cls);
}

}  // namespace ostrevo::qxclient

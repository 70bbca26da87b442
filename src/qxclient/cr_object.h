// Decoding of the platform's serialized objects: {"json_class": "Quorvex::<Record>",
// "data": [fields by position]}. One decoder works from a field table per record;
// a record type makes itself decodable by offering `serializedTable(const T*)`
// (found by argument-dependent lookup) that returns its table.
#pragma once

#include "base/error.h"
#include "base/misc.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace ostrevo::qxclient {

// How an element is converted into a field.
enum class FieldKind : std::uint8_t {
    String,      // std::string
    Bool,        // bool
    Int,         // std::int64_t, numbers rounded half up
    Uint,        // std::uint64_t, numbers truncated
    Float,       // double
    Time,        // Time, seconds since 1970 with a fraction
    Any,         // nlohmann::json, kept as it came
    Record,      // std::optional<R> of a decodable record R
    RecordList,  // std::vector<R>
    List,        // std::vector<E>, E one of the scalar kinds above
    Map,         // std::map<std::string, E>
    MapList,     // std::map<std::string, std::vector<E>>
    MapAny,      // std::map<std::string, nlohmann::json>
};

struct RecordTable;

// One kept position of a record.
struct FieldDef {
    std::size_t position = 0;
    std::string name;
    FieldKind kind = FieldKind::Any;
    FieldKind elem = FieldKind::Any;     // element kind of List, Map and MapList
    std::string typeName;                // shown in error texts (records: see nestedTable)
    std::function<void*(void*)> member;  // the field's address inside a record
    std::function<void(void*)> clear;    // sets the field (given by address) to its zero value
    // Record and RecordList: decodes the element into the field (given by address).
    std::function<Error(void*, const nlohmann::json&)> nested;
    // Record and RecordList: the nested record's table, looked up when needed so a
    // record may hold itself.
    const RecordTable& (*nestedTable)() = nullptr;
};

// The field table of one record.
struct RecordTable {
    std::string name;  // the class name without "Quorvex::"
    std::size_t positions = 0;
    std::vector<FieldDef> fields;  // kept positions, in increasing order
    // Set for records without a class of their own that are decoded from one of
    // several classes: receives the class value, the JSON as passed and the target.
    std::function<Error(const nlohmann::json&, const nlohmann::json&, void*)> dispatch;
};

// Nested records deeper than this fail instead of recursing further; values kept
// unchanged may not nest deeper either (copying them recurses).
inline constexpr int maxParseDepth = 64;

template <typename T>
concept SerializedRecord = requires(const T* p) {
    { serializedTable(p) } -> std::same_as<const RecordTable&>;
};

// The engine behind ParseObject; target points to a record of the table's type.
Error parseRecord(const RecordTable& table, void* target, const nlohmann::json& json);

// Decodes json (a serialized object, possibly wrapped in "bundle" or "policy")
// into target. On failure target keeps the fields filled before the failing one.
template <SerializedRecord T>
Error ParseObject(const nlohmann::json& json, T& target) {
    return parseRecord(serializedTable(static_cast<const T*>(nullptr)), &target, json);
}

namespace detail {

template <typename T>
struct ScalarKind;
template <>
struct ScalarKind<std::string> {
    static constexpr FieldKind kind = FieldKind::String;
    static constexpr const char* name = "string";
};
template <>
struct ScalarKind<bool> {
    static constexpr FieldKind kind = FieldKind::Bool;
    static constexpr const char* name = "bool";
};
template <>
struct ScalarKind<std::int64_t> {
    static constexpr FieldKind kind = FieldKind::Int;
    static constexpr const char* name = "int64";
};
template <>
struct ScalarKind<std::uint64_t> {
    static constexpr FieldKind kind = FieldKind::Uint;
    static constexpr const char* name = "uint64";
};
template <>
struct ScalarKind<double> {
    static constexpr FieldKind kind = FieldKind::Float;
    static constexpr const char* name = "float64";
};

template <typename T>
concept ListScalar = requires {
    ScalarKind<T>::kind;
};

template <typename M>
struct FieldTraits;

template <ListScalar M>
struct FieldTraits<M> {
    static void describe(FieldDef& f) {
        f.kind = ScalarKind<M>::kind;
        f.typeName = ScalarKind<M>::name;
    }
};
template <>
struct FieldTraits<Time> {
    static void describe(FieldDef& f) {
        f.kind = FieldKind::Time;
        f.typeName = "time";
    }
};
template <>
struct FieldTraits<nlohmann::json> {
    static void describe(FieldDef& f) {
        f.kind = FieldKind::Any;
        f.typeName = "json";
    }
};
template <SerializedRecord R>
struct FieldTraits<std::optional<R>> {
    static void describe(FieldDef& f) {
        f.kind = FieldKind::Record;
        f.nestedTable = []() -> const RecordTable& {
            return serializedTable(static_cast<const R*>(nullptr));
        };
        f.nested = [](void* field, const nlohmann::json& v) -> Error {
            R decoded{};
            Error err = ParseObject(v, decoded);
            if (!err) *static_cast<std::optional<R>*>(field) = std::move(decoded);
            return err;
        };
    }
};
template <SerializedRecord R>
struct FieldTraits<std::vector<R>> {
    static void describe(FieldDef& f) {
        f.kind = FieldKind::RecordList;
        f.typeName = "[]";
        f.nestedTable = []() -> const RecordTable& {
            return serializedTable(static_cast<const R*>(nullptr));
        };
        // v is an array; a failing element ends the decoding with the field untouched.
        f.nested = [](void* field, const nlohmann::json& v) -> Error {
            // Grown as elements decode, so a hostile list fails before it costs memory.
            std::vector<R> decoded;
            for (const auto& element : v) {
                if (Error err = ParseObject(element, decoded.emplace_back())) return err;
            }
            *static_cast<std::vector<R>*>(field) = std::move(decoded);
            return {};
        };
    }
};
template <ListScalar E>
struct FieldTraits<std::vector<E>> {
    static void describe(FieldDef& f) {
        f.kind = FieldKind::List;
        f.elem = ScalarKind<E>::kind;
        f.typeName = std::string("[]") + ScalarKind<E>::name;
    }
};
template <ListScalar E>
struct FieldTraits<std::map<std::string, E>> {
    static void describe(FieldDef& f) {
        f.kind = FieldKind::Map;
        f.elem = ScalarKind<E>::kind;
        f.typeName = std::string("map[string]") + ScalarKind<E>::name;
    }
};
template <ListScalar E>
struct FieldTraits<std::map<std::string, std::vector<E>>> {
    static void describe(FieldDef& f) {
        f.kind = FieldKind::MapList;
        f.elem = ScalarKind<E>::kind;
        f.typeName = std::string("map[string][]") + ScalarKind<E>::name;
    }
};
template <>
struct FieldTraits<std::map<std::string, nlohmann::json>> {
    static void describe(FieldDef& f) {
        f.kind = FieldKind::MapAny;
        f.typeName = "map[string]json";
    }
};

}  // namespace detail

// A kept position: the kind follows from the member's type.
template <typename T, typename M>
FieldDef field(std::size_t position, std::string name, M T::*member) {
    FieldDef f;
    f.position = position;
    f.name = std::move(name);
    detail::FieldTraits<M>::describe(f);
    f.member = [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); };
    f.clear = [](void* p) { *static_cast<M*>(p) = M{}; };
    return f;
}

// Builds a table; positions without a field are not kept. Positions must be
// increasing and below the count (checked when the table is built).
RecordTable makeTable(std::string name, std::size_t positions, std::vector<FieldDef> fields);

// Name of a field kind, for messages.
const char* kindName(FieldKind kind);

// A "json_class" value as text for messages: a string as it is, else a bounded rendering.
std::string serializedClassText(const nlohmann::json& cls);

}  // namespace ostrevo::qxclient

#pragma once
// Engine variables and values.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn_core/qe/rc.hpp"

namespace zarn_core::qe::val {

// An engine variable. Its identity is the shared name object: two Noms made separately from equal
// texts are different variables. Each name object carries a process-wide serial number, which orders
// equally named variables deterministically and serves as the printed identity.
class Nom {
public:
    struct Data {
        std::string text;
        std::uint64_t serial;
        // The first eight bytes of the text, big-endian: most comparisons end here without touching the text.
        std::uint64_t prefix;
    };

    // A fresh variable.
    explicit Nom(std::string_view text);
    // Same text, new identity (the renaming of a copied state).
    static Nom from_display(const Nom& other) { return Nom(other.name()); }

    const std::string& name() const noexcept { return data_->text; }
    std::uint64_t serial() const noexcept { return data_->serial; }
    const void* address() const noexcept { return data_.address(); }

    friend bool operator==(const Nom& a, const Nom& b) noexcept { return a.data_.same(b.data_); }
    // By text, then by creation order.
    friend std::strong_ordering operator<=>(const Nom& a, const Nom& b) noexcept {
        if (a.data_.same(b.data_))
            return std::strong_ordering::equal;
        if (a.data_->prefix != b.data_->prefix)
            return a.data_->prefix <=> b.data_->prefix;
        int c = a.name().compare(b.name());
        if (c != 0)
            return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return a.serial() <=> b.serial();
    }

private:
    Rc<Data> data_;
};

// "name@0x…": the name and the variable's identity in hexadecimal.
std::string debug(const Nom& n);

struct CurrentUnixTime {
    friend bool operator==(CurrentUnixTime, CurrentUnixTime) = default;
};

// A typed id such as User{"alice"}.
struct LiteralData {
    Sym tag;
    std::string id;
};

// A query parameter of a named type whose value the engine does not know.
struct BindParamData {
    Sym type_;
    std::string name;
};

enum class ValKind : std::uint8_t { Num, Bool, Str, Var, BindParam, CurrentUnixTime, Literal };

// An engine value: 16 bytes, copies share every text by reference count.
class Val {
public:
    using Variant = std::variant<std::int64_t, bool, Rc<std::string>, Nom, Rc<BindParamData>, CurrentUnixTime,
                                 Rc<LiteralData>>;

    static Val num(std::int64_t n) { return Val(Variant(std::in_place_index<0>, n)); }
    static Val boolean(bool b) { return Val(Variant(std::in_place_index<1>, b)); }
    static Val str(std::string s) {
        return Val(Variant(std::in_place_index<2>, Rc<std::string>::make(std::move(s))));
    }
    static Val var(Nom n) { return Val(Variant(std::in_place_index<3>, std::move(n))); }
    static Val bind_param(Sym type, std::string name) {
        return Val(
            Variant(std::in_place_index<4>, Rc<BindParamData>::make(BindParamData{type, std::move(name)})));
    }
    static Val current_unix_time() { return Val(Variant(std::in_place_index<5>, CurrentUnixTime{})); }
    static Val literal(Sym tag, std::string id) {
        return Val(Variant(std::in_place_index<6>, Rc<LiteralData>::make(LiteralData{tag, std::move(id)})));
    }

    ValKind kind() const noexcept { return static_cast<ValKind>(v_.index()); }
    const Variant& variant() const noexcept { return v_; }

    bool is_var() const noexcept { return kind() == ValKind::Var; }
    const Nom* as_var() const noexcept { return std::get_if<Nom>(&v_); }
    const std::int64_t* as_num() const noexcept { return std::get_if<std::int64_t>(&v_); }
    const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
    const std::string* as_str() const noexcept {
        auto* p = std::get_if<Rc<std::string>>(&v_);
        return p ? p->get() : nullptr;
    }
    const BindParamData* as_bind_param() const noexcept {
        auto* p = std::get_if<Rc<BindParamData>>(&v_);
        return p ? p->get() : nullptr;
    }
    const LiteralData* as_literal() const noexcept {
        auto* p = std::get_if<Rc<LiteralData>>(&v_);
        return p ? p->get() : nullptr;
    }

    // Same variant and equal payload; variables by identity; any two current-time values are equal.
    friend bool operator==(const Val& a, const Val& b) noexcept;

    // Feeds the variant and payload into `h` (variables by identity).
    template <class H> void hash_into(H& h) const;

private:
    explicit Val(Variant v) : v_(std::move(v)) {}
    Variant v_;
};

using Vals = std::vector<Val>;

// Policy-facing text: 5, true, "text", x, User$user, @current_unix_time, User{"alice"}.
void write_display(std::string& out, const Val& v);
std::string display(const Val& v);
// "[a, b]".
std::string display(const Vals& vs);
// Trace forms: Num(Integer(5)), Var(x@0x1f), Literal(LiteralValue { tag: …, id: … }) and so on.
void write_debug(std::string& out, const Val& v);
std::string debug(const Val& v);
std::string debug(const Vals& vs);
// Debug quoting of a text: between double quotes with escapes.
void write_quoted(std::string& out, std::string_view s);

template <class H> void Val::hash_into(H& h) const {
    h.write_u8(static_cast<std::uint8_t>(v_.index()));
    switch (kind()) {
    case ValKind::Num:
        h.write_i64(*as_num());
        break;
    case ValKind::Bool:
        h.write_u8(*as_bool() ? 1 : 0);
        break;
    case ValKind::Str:
        h.write(*as_str());
        h.write_u8(0xff);
        break;
    case ValKind::Var:
        h.write_u64(as_var()->serial());
        break;
    case ValKind::BindParam:
        h.write(as_bind_param()->type_.view());
        h.write_u8(0xff);
        h.write(as_bind_param()->name);
        h.write_u8(0xff);
        break;
    case ValKind::CurrentUnixTime:
        break;
    case ValKind::Literal:
        h.write(as_literal()->tag.view());
        h.write_u8(0xff);
        h.write(as_literal()->id);
        h.write_u8(0xff);
        break;
    }
}

} // namespace zarn_core::qe::val

namespace zarn_core::qe {
using val::Nom;
using val::Val;
using val::ValKind;
using val::Vals;
} // namespace zarn_core::qe

template <> struct std::hash<zarn_core::qe::val::Nom> {
    std::size_t operator()(const zarn_core::qe::val::Nom& n) const noexcept {
        return std::hash<std::uint64_t>{}(n.serial() * 0x9e3779b97f4a7c15ULL);
    }
};

#pragma once
// Engine variables and values.

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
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
        // Shared by the variables renamed from one another: a renaming allocates no text.
        Rc<std::string> text;
        std::uint64_t serial;
        // The first eight bytes of the text, big-endian: most comparisons end here without touching the text.
        std::uint64_t prefix;
    };

    // A fresh variable.
    explicit Nom(std::string_view text);
    // Same text, new identity (the renaming of a copied state).
    static Nom from_display(const Nom& other) { return Nom(other.data_->text, other.data_->prefix); }

    const std::string& name() const noexcept { return *data_->text; }
    std::uint64_t serial() const noexcept { return data_->serial; }
    const void* address() const noexcept { return data_.address(); }

    friend bool operator==(const Nom& a, const Nom& b) noexcept { return a.data_.same(b.data_); }
    // By text, then by creation order. Most comparisons end at the prefixes, in line; the rest is a call.
    friend std::strong_ordering operator<=>(const Nom& a, const Nom& b) noexcept {
        if (a.data_.same(b.data_))
            return std::strong_ordering::equal;
        if (a.data_->prefix != b.data_->prefix)
            return a.data_->prefix <=> b.data_->prefix;
        return compare_past_prefix(a, b);
    }

private:
    // The order of two different variables whose texts begin with the same eight bytes.
    static std::strong_ordering compare_past_prefix(const Nom& a, const Nom& b) noexcept;
    Nom(Rc<std::string> text, std::uint64_t prefix);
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

// An engine value: 16 bytes, copies share every text by reference count. A tag and a union rather than a
// std::variant: values are copied, moved and dropped at every step of the solver, and a switch over the
// tag compiles to a few inlined instructions where the variant's operations go through a table of calls.
class Val {
public:
    static Val num(std::int64_t n) {
        Val v(ValKind::Num);
        v.num_ = n;
        return v;
    }
    static Val boolean(bool b) {
        Val v(ValKind::Bool);
        v.bool_ = b;
        return v;
    }
    static Val str(std::string s) {
        Val v(ValKind::Str);
        new (&v.str_) Rc<std::string>(Rc<std::string>::make(std::move(s)));
        return v;
    }
    static Val var(Nom n) {
        Val v(ValKind::Var);
        new (&v.var_) Nom(std::move(n));
        return v;
    }
    static Val bind_param(Sym type, std::string name) {
        Val v(ValKind::BindParam);
        new (&v.param_) Rc<BindParamData>(Rc<BindParamData>::make(BindParamData{type, std::move(name)}));
        return v;
    }
    static Val current_unix_time() { return Val(ValKind::CurrentUnixTime); }
    static Val literal(Sym tag, std::string id) {
        Val v(ValKind::Literal);
        new (&v.literal_) Rc<LiteralData>(Rc<LiteralData>::make(LiteralData{tag, std::move(id)}));
        return v;
    }
    // No value at all, which is not a term: for a holder that keeps "none" in the value itself rather
    // than beside it in an optional, and so stays 8 bytes smaller. Such a holder tests `is_none()` and hands
    // only other values on; anything but copying, moving and `is_none()` is wrong on it.
    static Val none() noexcept { return Val(kNone); }
    bool is_none() const noexcept { return kind_ == kNone; }

    // `none()` has no payload: its copies, moves and drops stop before the payload's switch, which is
    // not inlined, so that entries without a value cost no more than an empty optional did. A move leaves
    // its source `none()`.
    Val(const Val& o) : kind_(o.kind_) {
        if (!o.is_none())
            copy_payload(o);
    }
    Val(Val&& o) noexcept : kind_(o.kind_) {
        if (!o.is_none())
            move_payload(std::move(o));
    }
    Val& operator=(const Val& o) {
        if (this != &o) {
            Val copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Val& operator=(Val&& o) noexcept {
        if (this != &o) {
            if (!is_none())
                drop_payload();
            kind_ = o.kind_;
            if (!o.is_none())
                move_payload(std::move(o));
        }
        return *this;
    }
    ~Val() {
        if (!is_none())
            drop_payload();
    }

    ValKind kind() const noexcept { return kind_; }

    bool is_var() const noexcept { return kind_ == ValKind::Var; }
    const Nom* as_var() const noexcept { return kind_ == ValKind::Var ? &var_ : nullptr; }
    const std::int64_t* as_num() const noexcept { return kind_ == ValKind::Num ? &num_ : nullptr; }
    const bool* as_bool() const noexcept { return kind_ == ValKind::Bool ? &bool_ : nullptr; }
    const std::string* as_str() const noexcept { return kind_ == ValKind::Str ? str_.get() : nullptr; }
    const BindParamData* as_bind_param() const noexcept {
        return kind_ == ValKind::BindParam ? param_.get() : nullptr;
    }
    const LiteralData* as_literal() const noexcept {
        return kind_ == ValKind::Literal ? literal_.get() : nullptr;
    }

    // Same kind and equal payload; variables by identity; any two current-time values are equal.
    friend bool operator==(const Val& a, const Val& b) noexcept;

    // Feeds the kind and payload into `h` (variables by identity).
    template <class H> void hash_into(H& h) const;

private:
    // The kind of `none()`, outside the enumeration so that no switch over kinds meets it.
    static constexpr ValKind kNone = static_cast<ValKind>(0xff);

    explicit Val(ValKind kind) noexcept : kind_(kind) {}

    void copy_payload(const Val& o) {
        switch (o.kind_) {
        case ValKind::Num:
            num_ = o.num_;
            break;
        case ValKind::Bool:
            bool_ = o.bool_;
            break;
        case ValKind::Str:
            new (&str_) Rc<std::string>(o.str_);
            break;
        case ValKind::Var:
            new (&var_) Nom(o.var_);
            break;
        case ValKind::BindParam:
            new (&param_) Rc<BindParamData>(o.param_);
            break;
        case ValKind::CurrentUnixTime:
            break;
        case ValKind::Literal:
            new (&literal_) Rc<LiteralData>(o.literal_);
            break;
        }
    }
    // Leaves `o` as `none()`: values are moved at every step of the solver, and dropping a moved-from value
    // then costs no call. Every payload is one word, a number or the pointer of a reference count, and
    // nothing is left in the source to drop: handing the word over moves any kind without a switch.
    void move_payload(Val&& o) noexcept {
        static_assert(sizeof(Rc<std::string>) == sizeof(num_) && sizeof(Nom) == sizeof(num_) &&
                      sizeof(Rc<BindParamData>) == sizeof(num_) && sizeof(Rc<LiteralData>) == sizeof(num_));
        std::memcpy(static_cast<void*>(&num_), static_cast<const void*>(&o.num_), sizeof(num_));
        o.kind_ = kNone;
    }
    void drop_payload() noexcept {
        switch (kind_) {
        case ValKind::Str:
            str_.~Rc();
            break;
        case ValKind::Var:
            var_.~Nom();
            break;
        case ValKind::BindParam:
            param_.~Rc();
            break;
        case ValKind::Literal:
            literal_.~Rc();
            break;
        default:
            break;
        }
    }

    ValKind kind_;
    union {
        std::int64_t num_;
        bool bool_;
        Rc<std::string> str_;
        Nom var_;
        Rc<BindParamData> param_;
        Rc<LiteralData> literal_;
    };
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
    h.write_u8(static_cast<std::uint8_t>(kind_));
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

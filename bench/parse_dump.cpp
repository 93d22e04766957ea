// Parses every text of an input file and prints, per text, a hash of a canonical dump of the result:
// every line with every node's kind, value and span, or the error's debug form, message and
// context. Two builds of the parser that print the same hashes for the same inputs parse alike
// (bench/parse_diff.sh). The file holds records of a 32-bit little-endian length and that many bytes.
// Usage: parse_dump INPUTS [-v [INDEX...]]   (-v prints the dumps themselves, of all or the given texts)
#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace zarn_ast;
// Appends the canonical form of each value to `o`; `v` writes a value, `ast` a node with its span.
struct Dump {
    std::string o;
    void s(std::string_view x) { o += x; }
    void n(long long v) { o += std::to_string(v); }
    // Writes the kind as its enum number, then the span in brackets if there is one: kind 1 over 4
    // to 9 gives @1[4,9], and without a span just @1. Two builds that order the kinds differently
    // therefore print different hashes.
    void info(const sources::SourceInfo& i) {
        o += "@";
        n((int)i.kind());
        if (auto* p = i.span()) {
            o += "[";
            n(p->left);
            o += ",";
            n(p->right);
            o += "]";
        }
    }
    void sym(const terms::Symbol& y) {
        o += "'";
        o += y.text();
        o += "'";
    }
    // Nearly all nesting goes through here: the span comes first, then the node's value in braces,
    // so a node that moved in the text changes the dump even when its value stays the same.
    template <class T> void ast(const Ast<T>& a) {
        info(a.source_info);
        o += "{";
        v(*a);
        o += "}";
    }
    void v(const terms::Symbol& y) { sym(y); }
    // The length after the closing quote keeps strings that themselves contain quotes distinct:
    // abc is written as "abc"(3).
    void v(const std::string& x) {
        o += "\"";
        o += x;
        o += "\"(";
        n(x.size());
        o += ")";
    }
    // A bare string literal passed to `v` would land here, because pointer to bool is a standard
    // conversion and beats building a std::string. Fixed text has to be appended to `o` directly.
    void v(bool b) { o += b ? "T" : "F"; }
    void v(std::int64_t x) {
        o += "i";
        n(x);
    }
    void v(const terms::LiteralValue& l) {
        o += "Lit(";
        sym(l.tag);
        v(l.id);
        o += ")";
    }
    void v(const terms::Value& x) {
        o += "V";
        // The variant index goes first, so two alternatives whose contents print alike still
        // differ. It also makes the order of the alternatives part of the dump.
        n(x.value.index());
        o += ":";
        std::visit(
            [&](const auto& y) {
                using Y = std::decay_t<decltype(y)>;
                // Numeric and CurrentUnixTime are written in place; the other alternatives must
                // each have a `v` overload or this does not compile.
                if constexpr (std::is_same_v<Y, terms::Numeric>)
                    n(y.value);
                else if constexpr (std::is_same_v<Y, terms::CurrentUnixTime>)
                    o += "now";
                else
                    v(y);
            },
            x.value);
    }
    void v(const terms::ConcreteValue& x) {
        o += "C";
        n(x.value.index());
        o += ":";
        std::visit([&](const auto& y) { v(y); }, x.value);
    }
    void v(terms::ComparisonOperator op) {
        o += "op";
        n((int)op);
    }
    // Takes a vector with any allocator. Each element is followed by a comma, so an empty vector
    // is [] and one holding a single element x is [x,].
    template <class T, class A> void v(const std::vector<T, A>& xs) {
        o += "[";
        for (auto& x : xs) {
            e(x);
            o += ",";
        }
        o += "]";
    }
    // Lets one vector loop serve both wrapped and plain elements: for an Ast this overload is the
    // more specialized template and wins, adding the span, while other types fall to the one
    // below.
    template <class T> void e(const Ast<T>& a) { ast(a); }
    template <class T> void e(const T& a) { v(a); }
    void v(const terms::Call& c) {
        o += "Call(";
        sym(c.name);
        v(c.args);
        o += ")";
    }
    void v(const terms::Dictionary& d) {
        o += "Dict(";
        // Fields come out in the container's own iteration order, so that order is part of what
        // two builds must agree on.
        for (auto& [k, x] : d.fields) {
            sym(k);
            o += ":";
            ast(x);
            o += ",";
        }
        o += ")";
    }
    void v(const terms::Expression& x) {
        o += "E";
        // Several operators below write just their left and right operands, and this index is what
        // tells them apart.
        n(x.value.index());
        o += "(";
        std::visit(
            [&](const auto& y) {
                using Y = std::decay_t<decltype(y)>;
                using E = terms::Expression;
                if constexpr (std::is_same_v<Y, E::In>) {
                    ast(y.item);
                    ast(y.list);
                } else if constexpr (std::is_same_v<Y, E::Unify>) {
                    ast(y.left);
                    ast(y.right);
                } else if constexpr (std::is_same_v<Y, E::Comparison>) {
                    ast(y.left);
                    ast(y.op);
                    ast(y.right);
                } else if constexpr (std::is_same_v<Y, E::Or> || std::is_same_v<Y, E::And>) {
                    ast(y.left);
                    ast(y.right);
                } else if constexpr (std::is_same_v<Y, E::Not>) {
                    ast(y.operand);
                } else if constexpr (std::is_same_v<Y, terms::Call>) {
                    v(y);
                } else if constexpr (std::is_same_v<Y, E::Boolean>) {
                    v(y.value);
                } else {
                    // Every alternative not named above ends up here and needs `left` and `right`
                    // nodes. A new kind of expression without them fails to compile until it gets
                    // its own branch.
                    ast(y.left);
                    ast(y.right);
                }
            },
            x.value);
        o += ")";
    }
    void v(const rules::Parameter& p) {
        o += "P(";
        ast(p.term);
        // The colon appears with a specializer and not otherwise, so a parameter without one reads
        // P(term).
        if (p.specializer) {
            o += ":";
            ast(*p.specializer);
        }
        o += ")";
    }
    void v(const rules::RuleHead& h) {
        o += "Head(";
        sym(h.name);
        v(h.params);
        v(h.nonrec);
        v(h.noinline);
        o += ")";
    }
    void v(rules::BlockType t) {
        o += "BT";
        n((int)t);
    }
    void v(const facts::Fact& f) {
        o += "Fact(";
        sym(f.predicate);
        v(f.args);
        o += ")";
    }
    void v(const rules::Rule& r) {
        o += "Rule(";
        sym(r.name);
        v(r.params);
        ast(r.body);
        // The rule's own source info is separate from the span that `ast` has just written for the
        // body, so both are compared.
        info(r.source_info);
        v(r.nonrec);
        v(r.noinline);
        v(r.is_default_allow);
        o += ")";
    }
    void v(const rules::BlockItem& b) {
        std::visit(
            [&](const auto& y) {
                using Y = std::decay_t<decltype(y)>;
                if constexpr (std::is_same_v<Y, rules::ListDeclaration>) {
                    o += "List(";
                    ast(y.name);
                    ast(y.values);
                    o += ")";
                } else if constexpr (std::is_same_v<Y, rules::DictDeclaration>) {
                    o += "DictD(";
                    ast(y.name);
                    ast(y.value);
                    o += ")";
                } else {
                    o += "Short(";
                    ast(y.head);
                    ast(y.body);
                    v(y.nonrec);
                    v(y.noinline);
                    o += ")";
                }
            },
            b.value);
    }
    void v(const rules::ResourceBlock& b) {
        o += "Block(";
        ast(b.block_type);
        ast(b.name);
        v(b.extends);
        v(b.items);
        o += ")";
    }
    void v(const rules::Declaration& d) {
        o += "Decl(";
        sym(d.name);
        v(d.arg_types);
        info(d.source_info);
        o += ")";
    }
    void v(const rules::SetupItem& s) {
        o += "Setup";
        std::visit([&](const auto& y) { ast(y); }, s.value);
    }
    void v(const rules::Assertion& a) {
        std::visit(
            [&](const auto& y) {
                using Y = std::decay_t<decltype(y)>;
                if constexpr (std::is_same_v<Y, rules::Assert>) {
                    o += "Assert(";
                    ast(y.head);
                    o += ")";
                } else if constexpr (std::is_same_v<Y, rules::AssertNot>) {
                    o += "AssertNot(";
                    ast(y.head);
                    o += ")";
                } else {
                    o += "Iff(";
                    ast(y.head);
                    ast(y.body);
                    info(y.source_info);
                    o += ")";
                }
            },
            a.value);
    }
    void v(const rules::TestBlock& t) {
        o += "Test(";
        ast(t.name);
        v(t.setup);
        v(t.assertions);
        o += ")";
    }
    void v(const rules::Fixture& f) {
        o += "Fixture(";
        v(f.facts);
        ast(f.name);
        o += ")";
    }
    void v(const parser::Line& l) {
        // The index of the line's alternative leads, and a newline ends each entry, which lets a
        // text diff of two verbose dumps point at the parsed line that changed.
        o += "L";
        n(l.value.index());
        std::visit([&](const auto& y) { v(y); }, l.value);
        o += "\n";
    }
};

std::string dump(std::string_view text) {
    // The source name is the same for every text, so it cannot make two runs differ where an
    // error's output includes it.
    auto r = parser::parse_lines(sources::Source::new_from(text, "x.zarn"));
    Dump d;
    if (!r) {
        // The wording and context of an error are hashed along with its kind, so a changed message
        // counts as a difference just as a changed tree does.
        d.o = "ERR " + r.error().kind.debug() + "\n" + r.error().message() + "\n" +
              r.error().context().to_string() + "\n";
        return d.o;
    }
    d.o = "OK\n";
    for (auto& l : *r)
        d.v(l);
    return d.o;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: parse_dump INPUTS [-v [INDEX...]]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::string> inputs;
    // Reads all texts before parsing any, so that they can be picked by index later. The loop ends
    // when four more bytes cannot be read. The bytes go into `n` unconverted, which relies on a
    // little-endian host.
    for (;;) {
        std::uint32_t n;
        if (!in.read(reinterpret_cast<char*>(&n), 4))
            break;
        std::string s(n, '\0');
        in.read(s.data(), n);
        inputs.push_back(std::move(s));
    }
    std::vector<long> only;
    bool verbose = argc > 2 && std::string(argv[2]) == "-v";
    // Indices count from zero in file order.
    for (int i = 3; i < argc; ++i)
        only.push_back(std::stol(argv[i]));
    {
        std::string out;
        auto one = [&](long i) {
            std::string d = dump(inputs[i]);
            if (verbose) {
                out += "#" + std::to_string(i) + " ";
                out += d;
            } else {
                std::uint64_t h = 1469598103934665603ULL;
                // Each byte is xored in before the multiplication, so the order of the bytes
                // matters, and the product wraps modulo 2^64. Taking the bytes as unsigned char
                // keeps values above 127 from being sign-extended into the upper bits.
                for (unsigned char c : d)
                    h = (h ^ c) * 1099511628211ULL;
                char buf[64];
                // The last column is the first character of the dump: O for a text that parsed
                // (OK) and E for an error (ERR). It shows at a glance whether a changed hash also
                // changed the outcome.
                std::snprintf(buf, sizeof buf, "%ld %016llx %c\n", i, (unsigned long long)h, d[0]);
                out += buf;
            }
            // Output is flushed between texts once it passes 1 MiB, so the buffer never holds much
            // more than that plus one text's dump.
            if (out.size() > (1 << 20)) {
                std::fwrite(out.data(), 1, out.size(), stdout);
                out.clear();
            }
        };
        // Given indices are followed in the order given, repeats included, and those out of range
        // are skipped: with three texts, 2 0 9 prints text 2 and then text 0.
        if (only.empty())
            for (long i = 0; i < (long)inputs.size(); ++i)
                one(i);
        else
            for (long i : only)
                if (i >= 0 && i < (long)inputs.size())
                    one(i);
        // Writes what is left below the flush threshold; without it a short run would print
        // nothing.
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
}

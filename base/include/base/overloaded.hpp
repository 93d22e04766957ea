#pragma once

// Visits a std::variant with one lambda per alternative:
//     std::visit(base::overloaded{[](const A&) { ... }, [](const B&) { ... }}, v);

namespace base {

template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

} // namespace base

# Writes OUTPUT, a C++ source defining reconcile::tls::embedded_ca_bundle() over the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\n"
    "namespace reconcile::tls {\n\nnamespace {\nconstexpr char kBundle[${size} + 1] = {${bytes} '\\0'};\n}\n\n"
    "std::string_view embedded_ca_bundle() { return {kBundle, ${size}}; }\n\n} // namespace reconcile::tls\n")

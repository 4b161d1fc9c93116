# Turns the PEM bundle into a C++ source holding it as one string.
file(READ ${IN} pem HEX)
string(LENGTH "${pem}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${pem}")
file(WRITE ${OUT} "// Generated from certs/roots.pem; do not edit.\n#include <cstddef>\nnamespace ox::net {\nextern const unsigned char kCaBundle[] = {${bytes} 0x00};\nextern const std::size_t kCaBundleSize = ${len};\n}  // namespace ox::net\n")

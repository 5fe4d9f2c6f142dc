# Generates a C++ file that builds the bytes of INPUT into the program as resource NAME.
#   cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P EmbedResource.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${bytes}")
string(MAKE_C_IDENTIFIER "${NAME}" id)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include \"Resources.h\"\n\n"
"namespace {\n"
"const unsigned char data_${id}[] = {${body}0};\n"
"const vcl::TEmbeddedResource resource_${id}(\n"
"    u\"${NAME}\", {reinterpret_cast<const char*>(data_${id}), ${size}});\n"
"} // namespace\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

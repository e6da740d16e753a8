# Writes the PEM bundle into a C++ source as one string, so the program never reads the
# system's certificate store at run time.
file(READ ${IN} pem)
string(LENGTH "${pem}" len)
set(out "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace groq {\nextern const std::string_view CA_ROOTS_PEM;\nconst std::string_view CA_ROOTS_PEM = R\"MURMORA_PEM(${pem})MURMORA_PEM\";\n}\n")
file(WRITE ${OUT} "${out}")

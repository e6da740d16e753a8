# Writes a text file into a C++ source as one string constant, so the program never reads
# it at run time. Arguments: IN, OUT, NAMESPACE, NAME.
file(READ ${IN} text)
set(out "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"MURMORA_TEXT(${text})MURMORA_TEXT\";\n}\n")
file(WRITE ${OUT} "${out}")

# cmake -DIN=file -DOUT=file.cpp -DNAME=ident -P embed_text.cmake
# Writes a C++ source that holds the text of IN as `std::string_view NAME()`
# in namespace ferrix::embedded.
file(READ "${IN}" content)
set(delim "ferrix_embedded")
string(FIND "${content}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}: do not edit.\n#include <string_view>\n\n"
  "namespace ferrix::embedded {\nstd::string_view ${NAME}() {\n"
  "  static constexpr char kText[] = R\"${delim}(${content})${delim}\";\n"
  "  return {kText, sizeof kText - 1};\n}\n}  // namespace ferrix::embedded\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

# Writes a C++ source that defines `const char NAME[]` holding the text of INPUT.
# Invoked as: cmake -DINPUT=file -DOUT=file.cc -DNAME=kName -DNAMESPACE=ns -P embed_text.cmake
file(READ ${INPUT} text)
if(text MATCHES "\\)embedded\"")
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Made by the build from ${INPUT}.\nnamespace ${NAMESPACE} {\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"embedded(${text})embedded\";\n}  // namespace ${NAMESPACE}\n")
file(RENAME ${OUT}.tmp ${OUT})

# The floor plan's check (cmake/LayerCheck.cmake) over a tiny tree: the clean
# tree passes, and each case adds one file that must be refused with its
# reason.
#   cmake -DCHECK=<cmake/LayerCheck.cmake> -DWORK=<scratch folder> -P LayerCheck_test.cmake
cmake_minimum_required(VERSION 3.25)

# Three floors (core < printing < handlers) and ui/, which is no floor.  The
# texts write ';' as '@'.
set(floors "core:|printing:core|handlers:core,printing")
set(tree
  "src/core/Base.h" "class TBase {}@"
  # Naming a class of a lower floor ahead, and in a namespace, is fine.
  "src/printing/Printer.h" "#include \"core/Base.h\"\nnamespace x { class TBase@ }\nclass TPrinter : public TBase {}@"
  "src/printing/detail/Spool.h" "struct TSpool {\n    friend class TPrinter@\n}@"
  "src/printing/Printer.cpp" "#include \"printing/Printer.h\"\n#include \"printing/detail/Spool.h\""
  "src/handlers/Handler.h" "#include \"printing/Printer.h\"\nclass TPrinter@\nclass THandler final {}@"
  "src/ui/Dialog.h" "class TDialog : public THandler {}@"
  # A folder's tests see its private headers; a comment is no include.
  "tests/printing/Spool_test.cpp" "#include \"printing/detail/Spool.h\"\n// #include \"handlers/detail/Nothing.h\""
  "bench/Bench.cpp" "#include \"printing/Printer.h\"\n// class TDialog@ (a comment)")

# Added file, its text, and the refusal expected ("" : none).
set(cases
  "src/core/Bad.h" "#include \"printing/Printer.h\""
    "src/core/Bad.h includes printing/, which src/core does not build on"
  "src/core/Bad.h" "class TPrinter@"
    "src/core/Bad.h declares TPrinter, a class of src/printing/, which src/core does not build on"
  "src/printing/Bad.cpp" "namespace tavrel { class THandler@ }"
    "src/printing/Bad.cpp declares THandler, a class of src/handlers/, which src/printing does not build on"
  "src/printing/detail/Bad.h" "class X {\n    friend struct TDialog@\n}@"
    "src/printing/detail/Bad.h declares TDialog, a class of src/ui/, which src/printing does not build on"
  "src/core/Lib.h" "struct ppd_file_s@\nenum class TKind@"
    ""
  "src/handlers/Bad.cpp" "#include \"printing/detail/Spool.h\""
    "src/handlers/Bad.cpp includes printing/detail/Spool.h, a private header of src/printing/"
  "src/ui/Bad.cpp" "#include \"printing/detail/Spool.h\""
    "src/ui/Bad.cpp includes printing/detail/Spool.h, a private header of src/printing/"
  "tests/handlers/Bad_test.cpp" "#include \"printing/detail/Spool.h\""
    "tests/handlers/Bad_test.cpp includes printing/detail/Spool.h, a private header of src/printing/"
  "tests/support/Bad.h" "#include \"printing/detail/Spool.h\""
    "tests/support/Bad.h includes printing/detail/Spool.h, a private header of src/printing/"
  "bench/Bad.cpp" "#include \"printing/detail/Spool.h\""
    "bench/Bad.cpp includes printing/detail/Spool.h, a private header of src/printing/"
  "fuzz/Bad.cpp" "#include \"printing/detail/Spool.h\""
    "fuzz/Bad.cpp includes printing/detail/Spool.h, a private header of src/printing/")

function(run_check root result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DFLOORS=${floors} -P ${CHECK}
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_VARIABLE _out)
  # The message is wrapped and indented: one line of it, for matching.
  string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
  set(${result} ${_rc} PARENT_SCOPE)
  set(${output} "${_err}${_out}" PARENT_SCOPE)
endfunction()

function(write_tree root)
  file(REMOVE_RECURSE ${root})
  set(_t ${tree})
  while(_t)
    list(POP_FRONT _t _path _text)
    string(REPLACE "@" ";" _text "${_text}")
    file(WRITE ${root}/${_path} "${_text}\n")
  endwhile()
endfunction()

set(failures "")
write_tree(${WORK}/clean)
run_check(${WORK}/clean rc out)
if(NOT rc EQUAL 0)
  list(APPEND failures "the clean tree was refused: ${out}")
endif()

set(n 0)
while(cases)
  list(POP_FRONT cases path text expected)
  math(EXPR n "${n} + 1")
  set(root ${WORK}/case${n})
  write_tree(${root})
  string(REPLACE "@" ";" text "${text}")
  file(WRITE ${root}/${path} "${text}\n")
  run_check(${root} rc out)
  string(REPLACE "${root}/" "" out "${out}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      list(APPEND failures "${path} was refused: ${out}")
    endif()
  else()
    string(FIND "${out}" "${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      list(APPEND failures "${path}: expected \"${expected}\", got (${rc}) ${out}")
    endif()
  endif()
endwhile()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "clean tree and ${n} cases as expected")

# The floor plan's check over the sources (configure time): no file of a
# folder reaches a folder it does not build on, by an include or by naming a
# class ahead of its definition, and nothing outside a folder includes its
# private headers.
#
#   tavrel_layer_check(<root> <floor>...)
#
# root holds src/, tests/, bench/ and fuzz/.  Each floor is
# "<folder>:<folder>,<folder>..." (a folder of src/ and every folder it
# builds on, directly or not).  What is refused, all reported at once:
# - in a floor's files (src/<folder>/*.h|.cpp|.c|.cxx and detail/*.h):
#   - #include "<other>/..." where <other> is not a floor it builds on;
#   - a forward or friend declaration ("class X;", "struct X;") of a class
#     that is defined only in headers of folders it does not build on (any
#     src/ folder that is no floor, ui/ say, counts as above every floor);
# - anywhere in src/, tests/, bench/ and fuzz/: #include "<f>/detail/..."
#   outside src/<f>/ and tests/<f>/.  A folder's tests may include its
#   private headers: tests/<f>/ tests src/<f>/ from the inside.
#
# Run as a script it checks the tree given by -DROOT=<dir> with
# -DFLOORS=<floor>|<floor>|... (tests/cmake/LayerCheck_test.cmake does).

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Lines of interest in file, made safe for CMake lists: ';' becomes " SEMI",
# brackets become '|', backslashes slashes.
function(_tavrel_layer_lines file out)
  get_property(_cached GLOBAL PROPERTY _tavrel_layer_lines_${file} SET)
  if(_cached)
    get_property(_lines GLOBAL PROPERTY _tavrel_layer_lines_${file})
    set(${out} "${_lines}" PARENT_SCOPE)
    return()
  endif()
  file(STRINGS ${file} _text REGEX "#include|class|struct")
  # The lines' own semicolons come escaped; the bare ones part the lines.
  string(REGEX REPLACE "[][]" "|" _text "${_text}")
  string(REPLACE "\\;" " SEMI" _text "${_text}")
  string(REPLACE "\\" "/" _lines "${_text}")
  set_property(GLOBAL PROPERTY _tavrel_layer_lines_${file} "${_lines}")
  set(${out} "${_lines}" PARENT_SCOPE)
endfunction()

# The private-header rule for one file of folder `owner` (empty: no folder of
# src/ owns it, bench/ say).
function(_tavrel_layer_detail file owner lines errors_var)
  set(_errors ${${errors_var}})
  foreach(_line IN LISTS lines)
    if(_line MATCHES "^#include \"([a-z_]+)/detail/")
      set(_folder ${CMAKE_MATCH_1})
      if(NOT _folder STREQUAL owner)
        string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" _path "${_line}")
        list(APPEND _errors "${file} includes ${_path}, a private header of src/${_folder}/ (only src/${_folder}/ and tests/${_folder}/ may)")
      endif()
    endif()
  endforeach()
  set(${errors_var} ${_errors} PARENT_SCOPE)
endfunction()

function(tavrel_layer_check root)
  set(_floors "")
  foreach(_floor IN LISTS ARGN)
    string(REPLACE ":" ";" _parts "${_floor}")
    list(GET _parts 0 _name)
    set(_below "")
    list(LENGTH _parts _n)
    if(_n GREATER 1)
      list(GET _parts 1 _below)
      string(REPLACE "," ";" _below "${_below}")
    endif()
    list(APPEND _floors ${_name})
    set(_allowed_${_name} ${_name} ${_below})
  endforeach()

  # Where each class is defined: the folders whose headers define it.
  file(GLOB _folders LIST_DIRECTORIES true RELATIVE ${root}/src ${root}/src/*)
  set(_srcfolders "")
  foreach(_f IN LISTS _folders)
    if(NOT IS_DIRECTORY ${root}/src/${_f})
      continue()
    endif()
    list(APPEND _srcfolders ${_f})
    file(GLOB _headers ${root}/src/${_f}/*.h ${root}/src/${_f}/detail/*.h)
    foreach(_h IN LISTS _headers)
      _tavrel_layer_lines(${_h} _lines)
      foreach(_line IN LISTS _lines)
        string(REGEX REPLACE "//.*" "" _code "${_line}")
        if(_code MATCHES "(^|[^A-Za-z0-9_])(class|struct)[ \t]+([A-Za-z_][A-Za-z0-9_]*)([ \t]+final)?[ \t]*({|:|$)")
          set(_class ${CMAKE_MATCH_3})
          if(NOT _f IN_LIST _home_${_class})
            list(APPEND _home_${_class} ${_f})
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()

  set(_errors "")
  foreach(_f IN LISTS _srcfolders)
    file(GLOB _files ${root}/src/${_f}/*.h ${root}/src/${_f}/*.cpp ${root}/src/${_f}/*.c ${root}/src/${_f}/*.cxx
         ${root}/src/${_f}/detail/*.h)
    set(_floor FALSE)
    if(_f IN_LIST _floors)
      set(_floor TRUE)
    endif()
    foreach(_file IN LISTS _files)
      _tavrel_layer_lines(${_file} _lines)
      _tavrel_layer_detail(${_file} ${_f} "${_lines}" _errors)
      if(NOT _floor)
        continue()
      endif()
      foreach(_line IN LISTS _lines)
        if(_line MATCHES "^#include \"([a-z_]+)/")
          set(_to ${CMAKE_MATCH_1})
          if(NOT _to IN_LIST _allowed_${_f})
            list(APPEND _errors "${_file} includes ${_to}/, which src/${_f} does not build on")
          endif()
          continue()
        endif()
        string(REGEX REPLACE "//.*" "" _code "${_line}")
        string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(class|struct)[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*SEMI" _decls "${_code}")
        foreach(_decl IN LISTS _decls)
          string(REGEX REPLACE ".*(class|struct)[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\2" _class "${_decl}")
          if(NOT _home_${_class})
            continue()  # defined in no header of ours: a library's, or the file's own
          endif()
          set(_reachable FALSE)
          foreach(_home IN LISTS _home_${_class})
            if(_home IN_LIST _allowed_${_f})
              set(_reachable TRUE)
            endif()
          endforeach()
          if(NOT _reachable)
            list(JOIN _home_${_class} ", src/" _where)
            list(APPEND _errors "${_file} declares ${_class}, a class of src/${_where}/, which src/${_f} does not build on")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endforeach()

  # Tests, benchmarks and fuzz targets: private headers only of the folder a
  # test folder mirrors.
  foreach(_dir IN ITEMS tests bench fuzz)
    file(GLOB_RECURSE _files ${root}/${_dir}/*.h ${root}/${_dir}/*.cpp ${root}/${_dir}/*.c ${root}/${_dir}/*.cxx)
    foreach(_file IN LISTS _files)
      set(_owner "")
      if(_dir STREQUAL "tests")
        file(RELATIVE_PATH _rel ${root}/tests ${_file})
        string(REGEX REPLACE "/.*" "" _owner "${_rel}")
      endif()
      _tavrel_layer_lines(${_file} _lines)
      _tavrel_layer_detail(${_file} "${_owner}" "${_lines}" _errors)
    endforeach()
  endforeach()

  if(_errors)
    list(JOIN _errors "\n" _text)
    message(FATAL_ERROR "The floor plan is broken:\n${_text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  string(REPLACE "|" ";" _floors "${FLOORS}")
  tavrel_layer_check(${ROOT} ${_floors})
endif()

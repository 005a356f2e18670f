# cmake -DINPUT=usage.txt -DOUTPUT=name.1 -DNAME=name -DVERSION=x.y.z -P ManPage.cmake
# Turns a program's --help text into a manual page, so that both say the same. The text's
# layout is the contract: the first line is "Usage: NAME ARGS", a line "Title:" at the
# left edge starts a section, a line indented by two blanks whose first words are
# followed by two or more blanks is a tagged item (an option, an exit status), lines
# indented by four or more blanks continue the item above, and an empty line ends a
# paragraph.
file(READ "${INPUT}" text)
# CMake lists split on ";" and treat brackets specially: carry them as placeholders.
string(REPLACE ";" "@SEMI@" text "${text}")
string(REPLACE "[" "@LB@" text "${text}")
string(REPLACE "]" "@RB@" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# Escapes for troff: backslashes, and a dot or quote at the start of a line.
function(troff_escape out value)
  string(REPLACE "\\" "\\e" value "${value}")
  string(REPLACE "-" "\\-" value "${value}")
  if(value MATCHES "^[.']")
    set(value "\\&${value}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" upperName)
set(man ".TH ${upperName} 1 \"\" \"${NAME} ${VERSION}\" \"User Commands\"\n")
string(APPEND man ".SH NAME\n${NAME} \\- run the Morvane batch job over image files\n")
set(paragraph FALSE)  # an empty line was met: the next text starts a new paragraph
foreach(line IN LISTS lines)
  if(line MATCHES "^Usage: ([^ ]+) (.*)$")
    troff_escape(args "${CMAKE_MATCH_2}")
    string(APPEND man ".SH SYNOPSIS\n.B ${CMAKE_MATCH_1}\n${args}\n.SH DESCRIPTION\n")
  elseif(line STREQUAL "")
    set(paragraph TRUE)
  elseif(line MATCHES "^([A-Z][A-Za-z ]*):$")
    string(TOUPPER "${CMAKE_MATCH_1}" title)
    string(APPEND man ".SH ${title}\n")
    set(paragraph FALSE)
  elseif(line MATCHES "^  ([^ ]+( [^ ]+)*)  +([^ ].*)$")
    troff_escape(tag "${CMAKE_MATCH_1}")
    troff_escape(body "${CMAKE_MATCH_3}")
    string(APPEND man ".TP\n.B ${tag}\n${body}\n")
    set(paragraph FALSE)
  else()
    string(STRIP "${line}" stripped)
    troff_escape(body "${stripped}")
    if(paragraph)
      string(APPEND man ".PP\n")
      set(paragraph FALSE)
    endif()
    string(APPEND man "${body}\n")
  endif()
endforeach()
string(REPLACE "@SEMI@" ";" man "${man}")
string(REPLACE "@LB@" "[" man "${man}")
string(REPLACE "@RB@" "]" man "${man}")
file(WRITE "${OUTPUT}.tmp" "${man}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

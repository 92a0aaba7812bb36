# One warning set for every target of the project.
set(VEK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wnull-dereference -Wimplicit-fallthrough
    # Designated initializers leave defaulted members out on purpose.
    -Wno-missing-field-initializers)
if(VEK_WERROR)
  list(APPEND VEK_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VEK_WARNINGS}>")

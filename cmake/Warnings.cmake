# Compiler settings shared by every target: strict warnings, and no
# floating-point contraction, so that every build and platform computes the
# detectors' results bit for bit alike.
add_compile_options(-ffp-contract=off)
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
if(PAVRINO_WERROR)
  add_compile_options(-Werror)
endif()
if(PAVRINO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# brindlex_asset_table(<target> DIST <folder with manifest.json> FUNCTION <name> DEPENDS <files...>)
# A static library holding the folder's files as a generated Brotli asset table, reached
# through `const brindlex::shell::AssetTable& brindlex::shell::<name>()`.
function(brindlex_asset_table target)
  cmake_parse_arguments(A "" "DIST;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND brindlex_asset_gen ${A_DIST} ${out} ${A_FUNCTION}
    DEPENDS brindlex_asset_gen ${A_DEPENDS}
    COMMENT "Generating the asset table ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC brindlex_shell)
endfunction()

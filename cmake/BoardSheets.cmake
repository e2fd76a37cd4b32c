# A board sheet per board, written by varnhost from the board's configuration build into this
# tree (sheets/<word>.md) and copied into dist/docs/boards/ when it differs, so that no tree's
# clean or failed step removes a sheet of dist/. The copies under docs/boards/ are committed for
# readers of the repository; a test keeps them equal to these.
set(VARN_BOARD_SHEETS "")
foreach(word IN LISTS VARN_BOARD_WORDS)
  set(sheet "${CMAKE_BINARY_DIR}/sheets/${word}.md")
  add_custom_command(OUTPUT "${sheet}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/sheets"
    COMMAND varnhost show "$<TARGET_FILE:${word}_configuration>" --markdown "${sheet}"
    DEPENDS varnhost ${word}_configuration
    COMMENT "board sheet ${word}.md"
    VERBATIM)
  list(APPEND VARN_BOARD_SHEETS "${sheet}")
endforeach()
add_custom_target(board_sheets ALL
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${VARN_DIST}/docs/boards"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${VARN_BOARD_SHEETS} "${VARN_DIST}/docs/boards/"
  DEPENDS ${VARN_BOARD_SHEETS}
  VERBATIM)
# `cmake --build build --target refresh_sheets` copies the build's sheets over the committed ones.
add_custom_target(refresh_sheets
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${VARN_BOARD_SHEETS} "${PROJECT_SOURCE_DIR}/docs/boards/"
  COMMENT "docs/boards/ from the build's board sheets"
  VERBATIM)
add_dependencies(refresh_sheets board_sheets)

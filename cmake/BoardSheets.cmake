# A board sheet per board, written by varnhost from the board's configuration build in dist/:
# dist/docs/boards/<word>.md. The copies under docs/boards/ are committed for readers of the
# repository; a test keeps them equal to these.
set(sheets "")
foreach(word IN LISTS VARN_BOARD_WORDS)
  set(sheet "${VARN_DIST}/docs/boards/${word}.md")
  add_custom_command(OUTPUT "${sheet}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${VARN_DIST}/docs/boards"
    COMMAND varnhost show "$<TARGET_FILE:${word}_configuration>" --markdown "${sheet}"
    DEPENDS varnhost ${word}_configuration
    COMMENT "board sheet ${word}.md"
    VERBATIM)
  list(APPEND sheets "${sheet}")
endforeach()
add_custom_target(board_sheets ALL DEPENDS ${sheets})
# `cmake --build build --target refresh_sheets` copies the build's sheets over the committed ones.
add_custom_target(refresh_sheets
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${sheets} "${PROJECT_SOURCE_DIR}/docs/boards/"
  COMMENT "docs/boards/ from the build's board sheets"
  VERBATIM)
add_dependencies(refresh_sheets board_sheets)

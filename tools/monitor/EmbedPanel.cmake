# Writes PanelPage.h: the panel's page, style and script as string constants,
# so that the monitor serves them from its own binary.
#   cmake -DOUT=<header> -DHTML=<file> -DCSS=<file> -DJS=<file> -P EmbedPanel.cmake
set(text "// Generated from tools/monitor/panel by EmbedPanel.cmake.\n#pragma once\n")
foreach(pair "kPanelHtml;${HTML}" "kPanelCss;${CSS}" "kPanelJs;${JS}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  file(READ "${file}" content)
  string(FIND "${content}" ")pavrino_panel\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the raw string's closing sequence")
  endif()
  string(APPEND text "inline constexpr const char ${name}[] = R\"pavrino_panel(${content})pavrino_panel\";\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)

# Runs at install time: writes the application-menu entry with the program's path under the prefix actually
# installed to (cmake --install --prefix P), not the one known when the build was configured.
# In: QV_DESKTOP_IN (the template), QV_DESKTOP_OUT (a file in the build folder), CMAKE_INSTALL_PREFIX.
set(program "${CMAKE_INSTALL_PREFIX}/bin/Quorvantelix")
# One Exec argument, quoted: inside the quotes ", `, $ and \ take a backslash, a literal % is doubled, and the
# key's value then escapes each backslash once more.
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
set(QV_DESKTOP_EXEC "\"${quoted}\"")
configure_file("${QV_DESKTOP_IN}" "${QV_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${QV_DESKTOP_OUT}")

# cmake -DPAGE=<source page> -DSECTION=<shared section> -DOUTPUT=<page> -P FillManPage.cmake
#
# Writes the man page with the shared section (docs/exit-status.man) in place
# of its ".\" @EXIT_STATUS@" line, so that both pages carry one table.
file(READ "${PAGE}" page)
file(READ "${SECTION}" section)
string(FIND "${page}" ".\\\" @EXIT_STATUS@\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no .\\\" @EXIT_STATUS@ line")
endif()
string(REPLACE ".\\\" @EXIT_STATUS@\n" "${section}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")

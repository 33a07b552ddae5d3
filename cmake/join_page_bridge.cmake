# Script mode: writes OUTPUT, one script: the expression of TRANSPORT (a backend's bridge) called
# with the expression of PAGE_BRIDGE (the shell's page bridge), so that it yields the function the
# backend calls in every document.
file(READ ${TRANSPORT} transport)
file(READ ${PAGE_BRIDGE} page_bridge)
string(REGEX REPLACE "[;\n]+$" "" transport "${transport}")
string(REGEX REPLACE "[;\n]+$" "" page_bridge "${page_bridge}")
file(WRITE ${OUTPUT} "${transport}(\n${page_bridge}\n)\n")

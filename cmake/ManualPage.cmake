# Writes the manual page kavrell(1) as the built program prints it from its verb table:
#   cmake -DPROGRAM=<kavrell> -DOUTPUT=<file> -P ManualPage.cmake
# The program is asked to be the command-line tool whatever the environment says.
set(ENV{KLHELPER_CMD_TOOL} "yes")
execute_process(COMMAND "${PROGRAM}" help --manual-page
                OUTPUT_FILE "${OUTPUT}.new"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}.new")
  message(FATAL_ERROR "${PROGRAM} could not print the manual page (${result})")
endif()
file(RENAME "${OUTPUT}.new" "${OUTPUT}")

# The fuzz targets: fuzz/NAME.cpp each, with corpus/NAME, regressions/NAME
# and NAME.dict beside them.
set(TOLVAR_FUZZ_TARGETS config bounce_text parsers msg_area squish_area jam_area hudson_area scan new_mail)
set(TOLVAR_FUZZ_LIBRARIES tolvar_driver tolvar_tools)

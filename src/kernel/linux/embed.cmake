# Turns the classifier's object file into a C++ source that carries it, so
# that the daemon loads it from its own image.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR len "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "// Generated from the classifier's object file; do not edit.\n"
  "extern \"C\" alignas(8) const unsigned char kolvd_cls_obj[] = {${body}};\n"
  "extern \"C\" const unsigned long kolvd_cls_obj_len = ${len};\n")

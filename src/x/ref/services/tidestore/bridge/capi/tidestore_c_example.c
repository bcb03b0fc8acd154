/* The example at the top of tidestore_c.h, character for character (its
 * test checks that it is), compiled as strict C and run by that test:
 * whether the database named exists, 1 or 0 (0 on failure too). */
#include <stdio.h>

#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"

int tidestore_header_example(y42_tidestore_String name);

int tidestore_header_example(y42_tidestore_String name) {
  y42_tidestore_YError err = {0};
  y42_tidestore_Bool exists = 0;
  y42_tidestore_DbExists(name, &exists, &err);  // name consumed
  if (err.id.p != NULL) {
    fprintf(stderr, "%s: %s\n", err.id.p, err.msg.p);
    y42_tidestore_FreeYError(&err);
  }
  return exists;
}

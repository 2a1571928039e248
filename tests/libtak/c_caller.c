/* A C program's use of the header: it must compile as C and work through pointers. */
#include <string.h>

#include "tak.h"

/* Encodes "Many" to Base64, appends "!" with the bounded append and logs nothing; returns
 * 0 when every step gave what it should, else the number of the failed step. */
int TakCallFromC(void) {
  unsigned char* text = NULL;
  int length = 0;
  char buffer[16];
  wchar_t* wide;
  int same;
  if (TAK_EncBase64((const unsigned char*)"Many", 4, &text, &length) != TAK_OK) return 1;
  if (length != 8 || strcmp((const char*)text, "TWFueQ==") != 0) return 2;
  TAK_STRCOPY(buffer, (int)sizeof buffer, (const char*)text);
  TAK_STRCAT(buffer, (int)sizeof buffer, "!");
  TAK_Free(text);
  if (strcmp(buffer, "TWFueQ==!") != 0) return 3;
  wide = TAK_UTF8_To_UNICODE(buffer);
  same = wide != NULL && wcscmp(wide, L"TWFueQ==!") == 0;
  TAK_Free(wide);
  if (!same) return 4;
  if (TAK_Log_CreateEx(NULL, false) != NULL) return 5;
  return 0;
}

/* LibTAK: memory, text conversion, bounded strings, Base64, AES, RSA, MD5, GUID text,
 * system information, a multipart HTTP upload object and a log object, as plain C exports.
 *
 * Conventions of every function below:
 * - Every buffer or text a function hands out is zero-filled memory from TAK_Alloc that
 *   the caller owns and releases with TAK_Free.
 * - Functions returning int return 0 (TAK_OK) on success, else a tak_error code; outputs
 *   are valid only on 0. Functions returning pointers return NULL on failure.
 * - Wide text is wchar_t (UTF-32 on Linux). "ANSI" and "OEM" text is text in the character
 *   set of the current locale (nl_langinfo(CODESET)); in the "C"/"POSIX" locale, whose set
 *   is plain ASCII, it is taken as UTF-8. File paths given as wide text are converted the
 *   same way. Invalid input sequences become U+FFFD; wide characters the target set cannot
 *   hold become '?'.
 * - Outputs that C++ callers of the original interface received by reference are passed
 *   here as pointers (unsigned char** out, int* outLength), so that C can call them too.
 * - No function lets an exception escape; the library is thread-safe except that one
 *   upload or log handle must not be deleted while another thread still uses it.
 */
#ifndef TAK_H
#define TAK_H

#include <stdbool.h>
#include <wchar.h>

/* The library is built with hidden visibility; only what carries TAK_API is exported. */
#if defined(__GNUC__)
#define TAK_API __attribute__((visibility("default")))
#else
#define TAK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; TAK_GetErrorStr gives their texts. */
typedef enum tak_error {
  TAK_OK = 0,
  TAK_ERR_INVALID_HANDLE = 1,
  TAK_ERR_NULL_POINTER = 2,
  TAK_ERR_INVALID_LENGTH = 3,
  TAK_ERR_OUT_OF_MEMORY = 4,
  TAK_ERR_UNICODE_TO_UTF8 = 5,
  TAK_ERR_BASE64_CONTEXT = 6,
  TAK_ERR_IO_BUFFER = 7,
  TAK_ERR_UPLOAD_THREAD = 8,
  TAK_ERR_LOAD_FILE = 9,
  TAK_ERR_FILE_SIZE = 10,
  TAK_ERR_FORMPOST = 11,
  TAK_ERR_EASY_INIT = 12,
  TAK_ERR_TRANSFER = 13,
  TAK_ERR_READ_PUBLIC_KEY = 14,
  TAK_ERR_PUBLIC_ENCRYPT = 15,
  TAK_ERR_READ_PRIVATE_KEY = 16,
  TAK_ERR_PRIVATE_DECRYPT = 17,
  TAK_ERR_AES_ENCRYPT_KEY = 18,
  TAK_ERR_AES_DECRYPT_KEY = 19
} tak_error;

typedef enum cpu_type { TAK_CPU_UNKNOWN = 0, TAK_CPU_AMD = 1, TAK_CPU_INTEL = 2 } cpu_type;

/* Windows version classes; every system that is not Windows is TAK_WIN_UNKNOWN. */
typedef enum win_type {
  TAK_WIN_UNKNOWN = 0,
  TAK_WIN_XP = 1,    /* 5.1 */
  TAK_WIN_2003 = 2,  /* 5.2 */
  TAK_WIN_VISTA = 3, /* 6.0 */
  TAK_WIN_7 = 4,     /* 6.1 */
  TAK_WIN_8 = 5,     /* 6.2 */
  TAK_WIN_8_1 = 6,   /* 6.3 */
  TAK_WIN_10 = 7     /* 10.0 */
} win_type;

/* ---- memory and error texts ---- */

/* Zero-filled block of size bytes; NULL on failure or for a negative size. */
TAK_API void* TAK_Alloc(int size);
/* Releases a block from TAK_Alloc or any function of this library; NULL is ignored. */
TAK_API void TAK_Free(void* block);
/* Static text of a tak_error code (not to be freed); NULL for any other code. */
TAK_API const wchar_t* TAK_GetErrorStr(int code);

/* ---- text conversion: NULL for NULL input or a failed conversion ---- */

TAK_API wchar_t* TAK_UTF8_To_UNICODE(const char* text);
TAK_API char* TAK_UNICODE_To_UTF8(const wchar_t* text);
TAK_API char* TAK_UNICODE_To_ANSI(const wchar_t* text);
TAK_API wchar_t* TAK_ANSI_To_UNICODE(const char* text);
TAK_API char* TAK_UTF8_To_ANSI(const char* text);
TAK_API char* TAK_ANSI_To_UTF8(const char* text);

/* ---- bounded copy and append: dst holds size characters and always ends terminated;
 *      a longer source is cut. Nothing happens for NULL dst or src or size <= 0. ---- */

TAK_API void TAK_WCSCOPY(wchar_t* dst, int size, const wchar_t* src);
TAK_API void TAK_STRCOPY(char* dst, int size, const char* src);
TAK_API void TAK_WCSCAT(wchar_t* dst, int size, const wchar_t* src);
TAK_API void TAK_STRCAT(char* dst, int size, const char* src);

/* ---- Base64 (standard alphabet, '=' padding, no line breaks) ---- */

/* *out receives the text with a terminating zero, *outLength its length without it. */
TAK_API int TAK_EncBase64(const unsigned char* data, int length, unsigned char** out,
                          int* outLength);
/* *out is length + 1 bytes; *outLength is the decoded byte count, or 0 or less when the
 * text is not valid Base64 (the result is still 0: check *outLength). */
TAK_API int TAK_DecBase64(const unsigned char* text, int length, unsigned char** out,
                          int* outLength);

/* ---- AES-256-CBC, 32-byte key, initialisation vector of 16 zero bytes, a final partial
 *      block padded with zero bytes and no other padding. *out is length rounded up to
 *      16 plus one zero byte, and *outLength counts that zero byte too. ---- */

TAK_API int TAK_EncAES(const char* key, int length, const char* data, int* outLength,
                       char** out);
TAK_API int TAK_DecAES(const char* key, int length, const char* data, int* outLength,
                       char** out);

/* ---- RSA with PKCS #1 v1.5 padding. The key is NUL-terminated PEM text: a public key
 *      (SubjectPublicKeyInfo) to encrypt, an unencrypted private key to decrypt. Data is
 *      processed in pieces of at most k - 11 bytes (encryption) or exactly k bytes
 *      (decryption), k being the modulus size in bytes. ---- */

TAK_API int TAK_EncRSA(const char* publicKeyPem, int length, const char* data, int* outLength,
                       char** out);
TAK_API int TAK_DecRSA(const char* privateKeyPem, int length, const char* data, int* outLength,
                       char** out);

/* ---- digests, identifiers, system ---- */

/* Writes the MD5 of length bytes as 32 lower-case hex digits and a terminator into hex,
 * which must hold 33 bytes; exactly 33 bytes are written. Bad arguments (NULL data with
 * a non-zero length, a negative length) leave an empty text in hex. */
TAK_API void TAK_MD5(const char* data, int length, char* const hex);
/* Writes a new random GUID as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper case, no
 * braces, 37 characters with the terminator) into out; out is unchanged on failure. */
TAK_API void TAK_GenerateGUID(wchar_t* const out);
/* Processor vendor from the CPUID brand string; TAK_CPU_UNKNOWN off x86. */
TAK_API cpu_type TAK_GetCPUType(void);
/* Windows version class; TAK_WIN_UNKNOWN on every other system. */
TAK_API win_type TAK_GetWINType(void);

/* ---- HTTP upload ---- */

/* Called once, on the upload's own thread, when the upload ends. result is 0, a tak_error
 * code, or an HTTP status other than 200; text (may be NULL) is the last body chunk
 * received or the transfer error text, valid only during the call. */
typedef void (*TAK_HttpCallback)(void* handle, int result, const wchar_t* text, void* userData);

/* Posts localFile as the one part (name fieldName, file name fileName) of a multipart form
 * to url, through the HTTP proxy when proxy is not NULL. Returns the handle, or NULL when
 * an argument other than proxy is NULL or the upload thread cannot be started. */
TAK_API void* TAK_Http_Create(const wchar_t* localFile, const wchar_t* url,
                              const wchar_t* proxy, const wchar_t* fieldName,
                              const wchar_t* fileName, TAK_HttpCallback callback,
                              void* userData);
/* Stops a running transfer (the callback then runs with 13 before this returns), waits for
 * the upload thread and frees the handle. May also be called from inside the callback.
 * 1 for a NULL handle, else 0. */
TAK_API int TAK_Http_Delete(void* handle);

/* ---- log ---- */

/* A log writing "[YYYY-MM-DD hh:mm:ss] text" lines to path, truncating it; NULL for NULL
 * path. A file that cannot be opened gives a log that writes nothing. */
TAK_API void* TAK_Log_Create(const wchar_t* path);
/* The same; truncate false appends to an existing file. */
TAK_API void* TAK_Log_CreateEx(const wchar_t* path, bool truncate);
/* Formats one line of at most 4095 characters, longer text being cut, and writes it. The
 * format follows the wide printf of the maker's original platform: %s and %c (also %ls,
 * %lc) take wide text, %hs and %hc (also %S, %C) text in the locale's character set.
 * 1 for a NULL handle, 2 for a NULL format, else 0. */
TAK_API int TAK_Log_Print(void* handle, const wchar_t* format, ...);
/* Closes the file and frees the log; 1 for a NULL handle, else 0. */
TAK_API int TAK_Log_Delete(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* TAK_H */

/* Temporary files of the host support library's INI writer
 * (HXWriteINIPathFileValue), part of the library's contract. To replace
 * <directory>/<name> the writer makes a file in <directory> named
 *   KRSUPT_INI_TEMPORARY_PREFIX, the first KRSUPT_INI_TEMPORARY_NAME_LIMIT
 *   bytes of <name>, KRSUPT_INI_TEMPORARY_SUFFIX
 * whose KRSUPT_INI_TEMPORARY_RANDOM_LENGTH X's mkstemp(3) replaces by letters
 * and digits, and renames it onto the path. A writer killed in between leaves
 * it; a caller that knows no writer runs may remove files of this pattern.
 * Plain C: the library's stand-in and the tool both include it. */
#ifndef KRSUPT_INI_TEMPORARY_FILES_H
#define KRSUPT_INI_TEMPORARY_FILES_H

#define KRSUPT_INI_TEMPORARY_PREFIX "."
#define KRSUPT_INI_TEMPORARY_NAME_LIMIT 200 /* keeps the name within NAME_MAX */
#define KRSUPT_INI_TEMPORARY_SUFFIX ".XXXXXX"
#define KRSUPT_INI_TEMPORARY_RANDOM_LENGTH 6

#endif

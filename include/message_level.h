// The two-byte prefix that gives a message its level: LEVEL_PREFIX_BYTE, then
// one digit '0'..'7', or LEVEL_PLAIN for text without a level.
#pragma once

#define LEVEL_PREFIX_BYTE 0x01
#define LEVEL_PLAIN 'c'
#define LEVEL_ERROR 3
#define LEVEL_WARNING 4
#define LEVEL_INFO 6
#define LEVEL_DEBUG 7

// String literals with the prefix, for message texts: MSG_ERR "text\n".
#define MSG_ERR "\x01" "3"
#define MSG_WARN "\x01" "4"
#define MSG_INFO "\x01" "6"
#define MSG_DEBUG "\x01" "7"
#define MSG_PLAIN "\x01" "c"

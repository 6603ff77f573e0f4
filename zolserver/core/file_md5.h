// The MD5 (RFC 1321) check code of a file.
#pragma once

#include <cstdio>
#include <string>

// The 16-byte digest of everything `file` holds from its current position to its end, read in
// 4096-byte chunks. False when a read fails: a digest of part of the file is no check code.
bool Md5DigestFile(std::FILE* file, unsigned char (&digest)[16]);

// The digest of the file at `path` as 32 lower-case hexadecimal characters. False, with `hex`
// empty, when the file cannot be opened or read.
bool ComputeFileMd5(const std::string& path, std::string& hex);

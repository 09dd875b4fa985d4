/* libplist's own read and write of a property list: plist-read-write INPUT OUTPUT xml|binary.
 * Reads either format; writes the one named. */
#include <plist/plist.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    FILE* in = fopen(argv[1], "rb");
    if (!in) return 2;
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    rewind(in);
    char* bytes = malloc((size_t)size);
    if (!bytes || fread(bytes, 1, (size_t)size, in) != (size_t)size) return 2;
    fclose(in);
    plist_t root = NULL;
    if (plist_is_binary(bytes, (uint32_t)size))
        plist_from_bin(bytes, (uint32_t)size, &root);
    else
        plist_from_xml(bytes, (uint32_t)size, &root);
    free(bytes);
    if (!root) return 2;
    char* out = NULL;
    uint32_t length = 0;
    if (strcmp(argv[3], "binary") == 0)
        plist_to_bin(root, &out, &length);
    else
        plist_to_xml(root, &out, &length);
    FILE* f = fopen(argv[2], "wb");
    if (!f || fwrite(out, 1, length, f) != length) return 2;
    fclose(f);
    free(out);
    plist_free(root);
    return 0;
}

/* The floor of the session benchmarks: the least a program can do with libmongoc alone to
 * read the benchmark's documents and to write its edits. It connects once, then obeys one
 * command per line on standard input and answers one line per command on standard output,
 * so the benchmark driver times it exactly as it times quorvel: from writing the command to
 * reading the answer.
 *
 *   floor_find URI DATABASE COLLECTION [--render]
 *
 * Commands:
 *   find              reads every document of COLLECTION and drops it ("ok N"); with
 *                     --render each one is first rendered as libbson's relaxed extended JSON
 *   ids COLL          remembers the _id of every document of COLL (untimed preparation)
 *   update VALUE      one update_one {_id} {$set: {score: VALUE}} per remembered _id ("ok N")
 *   quit              ends the program (so does the end of standard input)
 *
 * Failures answer "error TEXT" and the program goes on.
 */

#include <mongoc/mongoc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    bson_oid_t *ids;
    size_t count;
} remembered_ids;

static void answer(const char *text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

static void answer_count(size_t count) {
    char line[64];
    snprintf(line, sizeof line, "ok %zu", count);
    answer(line);
}

static void answer_error(const bson_error_t *error) {
    char line[600];
    snprintf(line, sizeof line, "error %s", error->message);
    answer(line);
}

static void find_all(mongoc_collection_t *collection, int render) {
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t *cursor = mongoc_collection_find_with_opts(collection, &filter, NULL, NULL);
    const bson_t *doc = NULL;
    size_t count = 0;
    while (mongoc_cursor_next(cursor, &doc)) {
        if (render) {
            char *text = bson_as_relaxed_extended_json(doc, NULL);
            bson_free(text);
        }
        ++count;
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor, &error)) answer_error(&error);
    else answer_count(count);
    mongoc_cursor_destroy(cursor);
    bson_destroy(&filter);
}

static void remember_ids(mongoc_client_t *client, const char *database, const char *name, remembered_ids *out) {
    mongoc_collection_t *collection = mongoc_client_get_collection(client, database, name);
    bson_t filter = BSON_INITIALIZER;
    bson_t *opts = BCON_NEW("projection", "{", "_id", BCON_INT32(1), "}");
    mongoc_cursor_t *cursor = mongoc_collection_find_with_opts(collection, &filter, opts, NULL);
    const bson_t *doc = NULL;
    out->count = 0;
    size_t capacity = 0;
    while (mongoc_cursor_next(cursor, &doc)) {
        bson_iter_t iter;
        if (!bson_iter_init_find(&iter, doc, "_id") || !BSON_ITER_HOLDS_OID(&iter)) continue;
        if (out->count == capacity) {
            capacity = capacity ? capacity * 2 : 1024;
            out->ids = realloc(out->ids, capacity * sizeof *out->ids);
            if (!out->ids) abort();
        }
        bson_oid_copy(bson_iter_oid(&iter), &out->ids[out->count++]);
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor, &error)) answer_error(&error);
    else answer_count(out->count);
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    bson_destroy(&filter);
    mongoc_collection_destroy(collection);
}

static void update_all(mongoc_client_t *client, const char *database, const char *name, const remembered_ids *ids,
                       int value) {
    mongoc_collection_t *collection = mongoc_client_get_collection(client, database, name);
    bson_error_t error;
    size_t done = 0;
    int failed = 0;
    for (size_t i = 0; i < ids->count && !failed; ++i) {
        bson_t *filter = BCON_NEW("_id", BCON_OID(&ids->ids[i]));
        bson_t *update = BCON_NEW("$set", "{", "score", BCON_INT32(value), "}");
        if (mongoc_collection_update_one(collection, filter, update, NULL, NULL, &error)) ++done;
        else failed = 1;
        bson_destroy(update);
        bson_destroy(filter);
    }
    if (failed) answer_error(&error);
    else answer_count(done);
    mongoc_collection_destroy(collection);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fputs("usage: floor_find URI DATABASE COLLECTION [--render]\n", stderr);
        return 2;
    }
    const char *database = argv[2];
    int render = argc > 4 && strcmp(argv[4], "--render") == 0;

    mongoc_init();
    bson_error_t error;
    mongoc_uri_t *uri = mongoc_uri_new_with_error(argv[1], &error);
    if (!uri) {
        fprintf(stderr, "floor_find: %s\n", error.message);
        return 2;
    }
    mongoc_client_t *client = mongoc_client_new_from_uri(uri);
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    bson_t *ping = BCON_NEW("ping", BCON_INT32(1));
    if (!mongoc_client_command_simple(client, "admin", ping, NULL, NULL, &error)) {
        fprintf(stderr, "floor_find: %s\n", error.message);
        return 1;
    }
    bson_destroy(ping);
    mongoc_collection_t *collection = mongoc_client_get_collection(client, database, argv[3]);
    answer("ready");

    remembered_ids ids = {NULL, 0};
    char line[512];
    char edited[sizeof line] = "";
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strcmp(line, "find") == 0) {
            find_all(collection, render);
        } else if (strncmp(line, "ids ", 4) == 0) {
            snprintf(edited, sizeof edited, "%s", line + 4);
            remember_ids(client, database, edited, &ids);
        } else if (strncmp(line, "update ", 7) == 0) {
            update_all(client, database, edited, &ids, atoi(line + 7));
        } else if (strcmp(line, "quit") == 0) {
            break;
        } else {
            answer("error unknown command");
        }
    }

    free(ids.ids);
    mongoc_collection_destroy(collection);
    mongoc_client_destroy(client);
    mongoc_uri_destroy(uri);
    mongoc_cleanup();
    return 0;
}

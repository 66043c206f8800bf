/* Stands in for the desktop's password dialog on the tests' private session bus. The first
 * prompt is dismissed, as a user who closes the dialog would; every later one is answered with
 * the password read from standard input. It prints its bus name, which the keyring daemon is
 * given at start, and runs until SIGTERM or SIGINT. */
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <glib-unix.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

/* More answers than the tests ever need prompts. */
#define ANSWERS 16

static gboolean on_stop(gpointer loop)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(void)
{
    char password[256];
    if (fgets(password, sizeof password, stdin) == NULL) {
        fprintf(stderr, "test_prompter: expected the keyring password on standard input\n");
        return 2;
    }
    password[strcspn(password, "\n")] = '\0';

    const gchar* bus_name = gcr_mock_prompter_start();
    gcr_mock_prompter_expect_password_cancel();
    for (int i = 1; i < ANSWERS; ++i)
        gcr_mock_prompter_expect_password_ok(password, NULL);
    printf("%s\n", bus_name);
    fflush(stdout);

    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, on_stop, loop);
    g_unix_signal_add(SIGINT, on_stop, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    gcr_mock_prompter_stop();
    return 0;
}

/* The smallest WebKitGTK program that shows a page: one GtkWindow of 1280 x 800 holding one
 * WebKitWebView, loading the URL given as its one argument. It is the yardstick for the
 * start-up and page-load benchmarks of bench/startup.py.
 *
 * Standard output, one line each, times as microseconds of the wall clock (g_get_real_time):
 *   "finished <us>"       the first load-changed FINISHED of the web view
 *   "report <us> <url>"   a navigation to the host report.invalid, which the page uses to hand
 *                         out what it measured; the navigation itself is refused
 * With --exit-after-report the program ends after the first report, else after the first
 * finished load when no report is expected (--exit-after-finish), else on window close.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean exit_after_report = FALSE;
static gboolean exit_after_finish = FALSE;
static gboolean finished_once = FALSE;

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || finished_once) return;
  finished_once = TRUE;
  printf("finished %" G_GINT64_FORMAT "\n", g_get_real_time());
  fflush(stdout);
  if (exit_after_finish) gtk_main_quit();
}

static gboolean on_decide_policy(WebKitWebView *view, WebKitPolicyDecision *decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
  (void)view;
  (void)data;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!g_str_has_prefix(uri, "https://report.invalid/")) return FALSE;
  printf("report %" G_GINT64_FORMAT " %s\n", g_get_real_time(), uri);
  fflush(stdout);
  webkit_policy_decision_ignore(decision);
  if (exit_after_report) gtk_main_quit();
  return TRUE;
}

int main(int argc, char **argv) {
  const char *url = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--exit-after-report") == 0) {
      exit_after_report = TRUE;
    } else if (strcmp(argv[i], "--exit-after-finish") == 0) {
      exit_after_finish = TRUE;
    } else {
      url = argv[i];
    }
  }
  if (url == NULL) {
    fprintf(stderr, "usage: %s [--exit-after-report|--exit-after-finish] URL\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "webkit_baseline: cannot open the display\n");
    return 1;
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget *view = webkit_web_view_new();
  /* Pages loaded from file:// may load their neighbours, as a game folder's pages do. */
  WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

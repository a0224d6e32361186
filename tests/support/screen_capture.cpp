/*
 * Takes screenshots and finds the launcher's window by running shell scripts that call xdotool and
 * ImageMagick's import and convert. Under X11 the window is found by process id. Under Wayland the
 * compositor's output window is captured, and the window is located by scanning the PNG for pixels
 * that differ from the background, then cut out with convert. Temporary capture files are removed
 * once read.
 */
#include "screen_capture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "platform/file_ops.h"
#include "platform/glib_ptr.h"

namespace launcher::testing {

namespace {

// Runs a shell script with arguments ($1...) and answers its standard output.
Result<std::string> run_script(const char* script, std::vector<std::string> args) {
  // "sh" fills $0, so the given arguments become $1, $2 and so on inside the script.
  std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Ran ran = ChildProcess::run({.argv = std::move(argv)});
  // A failure text from running the child is returned as it stands; otherwise a nonzero exit fails
  // with the script's standard error.
  if (!ran.exit.failure.empty()) return make_error(ran.exit.failure);
  if (ran.exit != 0) return make_error("failed: " + ran.err);
  return ran.out;
}

}  // namespace

Result<void> capture_screen(const std::filesystem::path& png) {
  // Under Wayland, only the compositor's output window of the screen.
  auto r = wayland_session()
               ? run_script("id=$(xdotool search --onlyvisible --class '^Weston Compositor$' | head -n1); "
                            "[ -n \"$id\" ] && import -window \"$id\" \"$1\"",
                            {png.string()})
               : run_script("import -window root \"$1\"", {png.string()});
  // A script that found no window exits nonzero at its [ -n ] test, so that case also ends here as
  // an error.
  if (!r) return r.error().prefixed("screen capture ");
  return success();
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

Result<ScreenRect> find_window_in_capture(const std::filesystem::path& png) {
  GErrorSlot error;
  GObjectPtr<GdkPixbuf> image_owner(gdk_pixbuf_new_from_file(png.c_str(), error.out()));
  GdkPixbuf* image = image_owner.get();
  if (!image) return make_error("cannot read " + png.string() + ": " + error.message_or("unreadable"));
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  auto rgb = [&](int x, int y) {
    const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
    // Packs red, green and blue into one int; a fourth channel, if any, is ignored.
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  // The background is the colour shared by most of the four corners, ties keeping the earlier
  // corner: corners A, B, B, C give B.
  const int corners[] = {rgb(0, 0), rgb(width - 1, 0), rgb(0, height - 1), rgb(width - 1, height - 1)};
  int background = corners[0];
  for (int c : corners) {
    if (std::count(std::begin(corners), std::end(corners), c) > std::count(std::begin(corners), std::end(corners), background))
      background = c;
  }
  std::vector<int> per_row(height), per_column(width);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (rgb(x, y) != background) {
        ++per_row[y];
        ++per_column[x];
      }
    }
  }
  // The pixels are not read after this, so the image is freed before the spans are found.
  image_owner.reset();
  // A pointer or a stray pixel covers a few dozen; a window, hundreds.
  constexpr int kMany = 100;
  // Answers the first and last index whose count reaches kMany, or -1 for both when none does.
  auto span = [](const std::vector<int>& counts) {
    int first = -1, last = -1;
    for (int i = 0; i < static_cast<int>(counts.size()); ++i) {
      if (counts[i] >= kMany) {
        if (first < 0) first = i;
        last = i;
      }
    }
    return std::pair{first, last};
  };
  auto [top, bottom] = span(per_row);
  auto [left, right] = span(per_column);
  if (top < 0 || left < 0) return make_error("no window on the screen in " + png.string());
  // Example: rows 50 to 349 and columns 10 to 409 above the threshold give x 10, y 50, width 400,
  // height 300.
  return ScreenRect{left, top, right - left + 1, bottom - top + 1};
}

Result<void> capture_window(pid_t pid, const std::filesystem::path& png) {
  std::error_code ec;
  if (png.has_parent_path()) std::filesystem::create_directories(png.parent_path(), ec);
  if (wayland_session()) {
    // The compositor's output, cut to the window found in it.
    const std::filesystem::path whole = png.string() + ".screen.png";
    auto captured = capture_screen(whole);
    // Each step runs only when the one before succeeded; otherwise its error is carried on to the
    // next.
    auto rect = captured ? find_window_in_capture(whole) : Result<ScreenRect>(captured.error());
    Result<std::string> cut = rect ? run_script("convert \"$1\" -crop \"$2\" +repage \"$3\"",
                                                {whole.string(),
                                                 std::to_string(rect->width) + "x" + std::to_string(rect->height) +
                                                     "+" + std::to_string(rect->x) + "+" + std::to_string(rect->y),
                                                 png.string()})
                                   : Result<std::string>(rect.error());
    // Removed whatever the outcome, before the result is checked.
    std::filesystem::remove(whole, ec);
    if (!cut) return cut.error().prefixed("screenshot failed: ");
    return success();
  }
  // The window is found by the process id GTK records on it.
  auto shot = run_script(
      "id=$(xdotool search --onlyvisible --pid \"$1\" 2>/dev/null | head -n1); "
      "[ -n \"$id\" ] && import -window \"$id\" \"$2\"",
      {std::to_string(pid), png.string()});
  // Both a failed script and a missing PNG are reported as no window found.
  if (!shot || !std::filesystem::exists(png)) {
    return make_error("screenshot failed: no window of the launcher was found " + (shot ? "" : shot.error().message));
  }
  return success();
}

Result<ScreenRect> find_window(pid_t pid) {
  if (wayland_session()) {
    std::string name = std::string(g_get_tmp_dir()) + "/launcher-screen-XXXXXX.png";
    // Made only to hold a name of its own for the capture, and closed again.
    if (const File made(mkstemps(name.data(), 4)); !made.is_open())
      return make_error("cannot create a file for the screen capture");
    auto captured = capture_screen(name);
    auto rect = captured ? find_window_in_capture(name) : Result<ScreenRect>(captured.error());
    // The capture is removed before the rect is answered, whether or not a window was found in it.
    unlink(name.c_str());
    return rect;
  }
  auto shell = run_script(
      "id=$(xdotool search --onlyvisible --pid \"$1\" 2>/dev/null | head -n1); "
      "[ -n \"$id\" ] && xdotool getwindowgeometry --shell \"$id\"",
      {std::to_string(pid)});
  if (!shell) return make_error("no window of the launcher was found: " + shell.error().message);
  std::map<std::string, int> values;
  for (std::size_t pos = 0; pos < shell->size();) {
    std::size_t eq = shell->find('=', pos), nl = shell->find('\n', pos);
    if (eq == std::string::npos || nl == std::string::npos) break;
    // Each KEY=value line of the --shell output goes into the map, with its value read as an int.
    values[shell->substr(pos, eq - pos)] = std::atoi(shell->substr(eq + 1, nl - eq - 1).c_str());
    pos = nl + 1;
  }
  // A key the output lacked reads as 0 here, because the map's operator[] inserts it
  // value-initialized.
  return ScreenRect{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

}  // namespace launcher::testing

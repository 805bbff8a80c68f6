package kestrine.testing;

import android.app.UiAutomation;
import android.hardware.display.DisplayManagerGlobal;
import android.view.accessibility.AccessibilityNodeInfo;
import java.io.FileOutputStream;
import java.io.FileDescriptor;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/**
 * A device's screen scripted by a text file, read afresh for every dump so
 * that a test can change the screen between requests. Lines:
 *
 *   rotation N           the display's rotation in quarter turns
 *   no-rotation          reading the rotation fails
 *   banner TEXT          printed (without a line end) before "ready"
 *   connect-fail TEXT    connecting to UI automation throws
 *   hold PATH            a dump reads the screen, writes PATH.waiting and
 *                        waits until PATH exists before answering
 *   error TEXT           taking the active window's root throws
 *   no-window            there is no active window
 *   view LINE            one view; LINE is two blanks per depth, then
 *                        class|text|resource-id|package|desc|l,t,r,b|flags
 *                        with flags among clickable, hidden, missing and
 *                        \n, \r, \t, \\ in texts standing for themselves
 */
public final class FakeDevice {
  private final Path file;

  private FakeDevice(Path file) {
    this.file = file;
  }

  public static FakeDevice fromEnvironment() {
    String path = System.getenv("KESTRINE_FAKE_UI");
    if (path == null || path.isEmpty()) return null;
    return new FakeDevice(Paths.get(path));
  }

  public void connect() {
    List<String> lines = read();
    String banner = value(lines, "banner");
    if (banner != null) {
      try {
        FileOutputStream out = new FileOutputStream(FileDescriptor.out);
        out.write(banner.getBytes(StandardCharsets.UTF_8));
        out.flush();
      } catch (IOException e) {
        throw new RuntimeException(e);
      }
    }
    String failure = value(lines, "connect-fail");
    if (failure != null) throw new IllegalStateException(failure);
    DisplayManagerGlobal.rotation = () -> {
      List<String> now = read();
      if (value(now, "no-rotation") != null) throw new IllegalStateException("no display");
      String r = value(now, "rotation");
      return r == null ? 0 : Integer.parseInt(r.trim());
    };
  }

  public UiAutomation automation() {
    return new UiAutomation(this::root);
  }

  private AccessibilityNodeInfo root() {
    List<String> lines = read();
    String hold = value(lines, "hold");
    if (hold != null) {
      // The screen stays as it was read; the test sees that the dump is
      // under way and opens the gate when it wants the answer out.
      try {
        Files.write(Paths.get(hold + ".waiting"), new byte[0]);
      } catch (IOException e) {
        throw new IllegalStateException("hold: " + e.getMessage());
      }
      // Test doubles may poll: the test that wrote the gate is waiting.
      while (!Files.exists(Paths.get(hold))) {
        try {
          Thread.sleep(10);
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          break;
        }
      }
    }
    String error = value(lines, "error");
    if (error != null) throw new IllegalStateException(error);
    if (value(lines, "no-window") != null) return null;
    List<AccessibilityNodeInfo> open = new ArrayList<>();
    AccessibilityNodeInfo root = null;
    for (String line : lines) {
      if (!line.startsWith("view ")) continue;
      String body = line.substring(5);
      int indent = 0;
      while (indent < body.length() && body.charAt(indent) == ' ') indent++;
      int depth = indent / 2;
      AccessibilityNodeInfo node = parse(body.substring(indent));
      while (open.size() > depth) open.remove(open.size() - 1);
      if (depth == 0) {
        root = node;
      } else {
        open.get(depth - 1).add(flags(body).contains("missing") ? null : node);
      }
      open.add(node);
    }
    return root;
  }

  private static String flags(String spec) {
    String[] f = spec.split("\\|", -1);
    return f.length > 6 ? f[6] : "";
  }

  private AccessibilityNodeInfo parse(String spec) {
    String[] f = spec.split("\\|", -1);
    AccessibilityNodeInfo node = new AccessibilityNodeInfo();
    node.className = text(f, 0);
    node.text = text(f, 1);
    node.resourceId = text(f, 2);
    node.packageName = text(f, 3);
    node.desc = text(f, 4);
    if (f.length > 5 && !f[5].isEmpty()) {
      String[] b = f[5].split(",");
      node.bounds.set(Integer.parseInt(b[0]), Integer.parseInt(b[1]),
          Integer.parseInt(b[2]), Integer.parseInt(b[3]));
    }
    String flags = flags(spec);
    node.clickable = flags.contains("clickable");
    node.visible = !flags.contains("hidden");
    return node;
  }

  private static String text(String[] f, int i) {
    if (i >= f.length || f[i].isEmpty()) return null;
    StringBuilder sb = new StringBuilder();
    String s = f[i];
    for (int k = 0; k < s.length(); k++) {
      char c = s.charAt(k);
      if (c == '\\' && k + 1 < s.length()) {
        char n = s.charAt(++k);
        sb.append(n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n);
      } else {
        sb.append(c);
      }
    }
    return sb.toString();
  }

  private static String value(List<String> lines, String key) {
    for (String line : lines) {
      if (line.equals(key)) return "";
      if (line.startsWith(key + " ")) return line.substring(key.length() + 1);
    }
    return null;
  }

  private List<String> read() {
    try {
      return Files.readAllLines(file, StandardCharsets.UTF_8);
    } catch (IOException e) {
      throw new IllegalStateException("scenario: " + e.getMessage());
    }
  }
}

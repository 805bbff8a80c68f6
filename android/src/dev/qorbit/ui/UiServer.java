package dev.qorbit.ui;

import android.app.UiAutomation;
import android.graphics.Rect;
import android.view.accessibility.AccessibilityNodeInfo;
import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.io.UnsupportedEncodingException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;

/**
 * The view-tree server that runs on the device under app_process: it
 * answers each "dump" line on standard input with the active window's view
 * tree as one line of XML, then "<<end>>". Single-threaded; one request at
 * a time.
 */
public final class UiServer {
  // Deeper nodes (and all below them) are left out: real trees never go
  // this deep, and a runaway one must not blow the reply up.
  static final int MAX_DEPTH = 60;
  static final String END = "<<end>>";

  private final UiAutomation automation;
  // One rectangle for every node: a dump reads thousands of bounds.
  private final Rect bounds = new Rect();

  UiServer(UiAutomation automation) {
    this.automation = automation;
  }

  public static void main(String[] args) throws Exception {
    PrintStream out = utf8Out();
    // A failure to reach UI automation ends the program before "ready",
    // which the host takes for a failed start.
    UiAutomation automation = connect();
    System.exit(new UiServer(automation).serve(System.in, out));
  }

  static PrintStream utf8Out() throws UnsupportedEncodingException {
    return new PrintStream(new FileOutputStream(FileDescriptor.out), false, "UTF-8");
  }

  /** Connects to UI automation through the shell's own wrapper. */
  static UiAutomation connect() throws Exception {
    Class<?> wrapperClass =
        Class.forName("com.android.uiautomator.core.UiAutomationShellWrapper");
    Object wrapper = wrapperClass.getDeclaredConstructor().newInstance();
    wrapperClass.getMethod("connect").invoke(wrapper);
    Method compressed = null;
    try {
      compressed = wrapperClass.getMethod("setCompressedLayoutHeirarchy", boolean.class);
    } catch (NoSuchMethodException e) {
      // Older systems have no such switch and never compress.
    }
    if (compressed != null) compressed.invoke(wrapper, false);
    return (UiAutomation) wrapperClass.getMethod("getUiAutomation").invoke(wrapper);
  }

  /**
   * Says "ready", then answers requests until "quit" or the end of the
   * input. Returns the exit status.
   */
  int serve(InputStream in, PrintStream out) throws IOException {
    out.print("ready\n");
    out.flush();
    BufferedReader reader = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8));
    for (String line; (line = reader.readLine()) != null; ) {
      line = line.trim();
      if (line.equals("quit")) return 0;
      if (line.equals("dump")) {
        out.print(dump());
        out.print('\n');
      }
      out.print(END);
      out.print('\n');
      out.flush();
    }
    return 0;
  }

  /** The reply to "dump": the hierarchy, or an error reply. Never throws. */
  String dump() {
    StringBuilder sb = new StringBuilder(65536);
    try {
      AccessibilityNodeInfo root = automation.getRootInActiveWindow();
      sb.append("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"");
      sb.append(rotation()).append("\">");
      // The root is written whether the user sees it or not.
      if (root != null) writeNode(sb, root, 0, 0);
      sb.append("</hierarchy>");
    } catch (Throwable t) {
      // The window may change under the walk; the host asks again later.
      sb.setLength(0);
      sb.append("<error>").append(escape(String.valueOf(t))).append("</error>");
    }
    return sb.toString();
  }

  /** The display's rotation in quarter turns; 0 when it cannot be read. */
  static int rotation() {
    try {
      Class<?> global = Class.forName("android.hardware.display.DisplayManagerGlobal");
      Object instance = global.getMethod("getInstance").invoke(null);
      Object info = global.getMethod("getDisplayInfo", int.class).invoke(instance, 0);
      return info.getClass().getField("rotation").getInt(info);
    } catch (Throwable t) {
      return 0;
    }
  }

  private void writeNode(StringBuilder sb, AccessibilityNodeInfo node, int index, int depth) {
    if (depth > MAX_DEPTH) return;
    node.getBoundsInScreen(bounds);
    sb.append("<node index=\"").append(index);
    sb.append("\" text=\"").append(escape(node.getText()));
    sb.append("\" resource-id=\"").append(escape(node.getViewIdResourceName()));
    sb.append("\" class=\"").append(escape(node.getClassName()));
    sb.append("\" package=\"").append(escape(node.getPackageName()));
    sb.append("\" content-desc=\"").append(escape(node.getContentDescription()));
    sb.append("\" clickable=\"").append(node.isClickable() ? "true" : "false");
    sb.append("\" bounds=\"[").append(bounds.left).append(',').append(bounds.top);
    sb.append("][").append(bounds.right).append(',').append(bounds.bottom).append("]\"");
    int count = node.getChildCount();
    if (count == 0) {
      sb.append(" />");
      return;
    }
    sb.append('>');
    for (int i = 0; i < count; i++) {
      AccessibilityNodeInfo child = node.getChild(i);
      if (child == null) continue;
      try {
        // Indexes count every child, so a hidden one leaves a gap.
        if (child.isVisibleToUser()) writeNode(sb, child, i, depth + 1);
      } finally {
        child.recycle();
      }
    }
    sb.append("</node>");
  }

  /**
   * An attribute value: line feeds as "&#10;", carriage returns and other
   * control characters but the tab dropped, XML's specials escaped.
   */
  static String escape(CharSequence text) {
    if (text == null) return "";
    StringBuilder sb = new StringBuilder(text.length());
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      switch (c) {
        case '\n':
          sb.append("&#10;");
          break;
        case '"':
          sb.append("&quot;");
          break;
        case '&':
          sb.append("&amp;");
          break;
        case '<':
          sb.append("&lt;");
          break;
        case '>':
          sb.append("&gt;");
          break;
        default:
          if (c < 0x20 && c != '\t') break;
          sb.append(c);
      }
    }
    return sb.toString();
  }
}

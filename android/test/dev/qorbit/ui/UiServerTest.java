package dev.qorbit.ui;

import android.app.UiAutomation;
import android.hardware.display.DisplayManagerGlobal;
import android.view.accessibility.AccessibilityNodeInfo;
import com.android.uiautomator.core.UiAutomationShellWrapper;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/** The device program on the JVM, over test doubles of the Android classes. */
public final class UiServerTest {
  private static final String HEAD =
      "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"";
  private static final List<String> failures = new ArrayList<>();
  private static String current = "";

  public static void main(String[] args) throws Exception {
    run("aTreeWithHiddenAndMissingChildren", UiServerTest::aTreeWithHiddenAndMissingChildren);
    run("textsAreEscaped", UiServerTest::textsAreEscaped);
    run("depthIsCappedAtSixty", UiServerTest::depthIsCappedAtSixty);
    run("failuresBecomeErrorReplies", UiServerTest::failuresBecomeErrorReplies);
    run("noWindowAndNoRotation", UiServerTest::noWindowAndNoRotation);
    run("theLineProtocol", UiServerTest::theLineProtocol);
    run("connecting", UiServerTest::connecting);
    for (String f : failures) System.err.println("FAIL " + f);
    System.out.println(failures.isEmpty() ? "all passed" : failures.size() + " failed");
    System.exit(failures.isEmpty() ? 0 : 1);
  }

  interface Body {
    void run() throws Exception;
  }

  private static void run(String name, Body body) {
    current = name;
    DisplayManagerGlobal.rotation = () -> 0;
    AccessibilityNodeInfo.obtained = 0;
    AccessibilityNodeInfo.recycled = 0;
    UiAutomationShellWrapper.automation = null;
    UiAutomationShellWrapper.connectFailure = null;
    UiAutomationShellWrapper.compressed = null;
    try {
      body.run();
    } catch (Throwable t) {
      failures.add(name + ": threw " + t);
    }
  }

  private static void expect(boolean ok, String what) {
    if (!ok) failures.add(current + ": " + what);
  }

  private static void expectEq(Object want, Object got) {
    if (!want.equals(got)) failures.add(current + ":\n  want " + want + "\n  got  " + got);
  }

  private static UiServer server(AccessibilityNodeInfo root) {
    return new UiServer(new UiAutomation(() -> root));
  }

  private static void aTreeWithHiddenAndMissingChildren() {
    AccessibilityNodeInfo root = new AccessibilityNodeInfo("android.widget.FrameLayout", 0, 0, 1080, 2400);
    root.packageName = "com.example";
    root.visible = false;  // the root is written all the same
    AccessibilityNodeInfo hidden = new AccessibilityNodeInfo("android.widget.TextView", 0, 0, 10, 10);
    hidden.visible = false;
    hidden.add(new AccessibilityNodeInfo("android.view.View", 0, 0, 5, 5));
    AccessibilityNodeInfo button = new AccessibilityNodeInfo("android.widget.Button", 40, 100, 1040, 260);
    button.text = "Log in";
    button.resourceId = "com.example:id/login";
    button.packageName = "com.example";
    button.desc = "log in";
    button.clickable = true;
    root.add(hidden).add(null).add(button);
    DisplayManagerGlobal.rotation = () -> 3;
    expectEq(HEAD + "3\">"
        + "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\""
        + " package=\"com.example\" content-desc=\"\" clickable=\"false\" bounds=\"[0,0][1080,2400]\">"
        + "<node index=\"2\" text=\"Log in\" resource-id=\"com.example:id/login\""
        + " class=\"android.widget.Button\" package=\"com.example\" content-desc=\"log in\""
        + " clickable=\"true\" bounds=\"[40,100][1040,260]\" />"
        + "</node></hierarchy>",
        server(root).dump());
    // Every child handed out is given back, hidden ones included.
    expectEq(2, AccessibilityNodeInfo.obtained);
    expectEq(2, AccessibilityNodeInfo.recycled);
  }

  private static void textsAreEscaped() {
    String[][] cases = {
      {"two\nlines", "two&#10;lines"},
      {"crlf\r\n", "crlf&#10;"},
      {"a \"b\" & <c>", "a &quot;b&quot; &amp; &lt;c&gt;"},
      {"it's\ttabbed", "it's\ttabbed"},
      {"bell\u0007\u001f.", "bell."},
      {"\u00e9\u4e2d\ud83d\ude00", "\u00e9\u4e2d\ud83d\ude00"},
    };
    for (String[] c : cases) expectEq(c[1], UiServer.escape(c[0]));
    expectEq("", UiServer.escape(null));
  }

  private static void depthIsCappedAtSixty() {
    AccessibilityNodeInfo root = new AccessibilityNodeInfo("d0", 0, 0, 1, 1);
    AccessibilityNodeInfo at = root;
    for (int depth = 1; depth <= 62; depth++) {
      AccessibilityNodeInfo child = new AccessibilityNodeInfo("d" + depth, 0, 0, 1, 1);
      at.add(child);
      at = child;
    }
    String reply = server(root).dump();
    expect(reply.contains("class=\"d60\""), "depth 60 is written");
    expect(!reply.contains("class=\"d61\""), "depth 61 is left out");
    expect(!reply.contains("class=\"d62\""), "what lies below depth 61 is left out");
    expect(reply.endsWith("</hierarchy>"), "the reply is whole: " + reply);
  }

  private static void failuresBecomeErrorReplies() {
    UiServer throwing = new UiServer(new UiAutomation(() -> {
      throw new IllegalStateException("window <gone> & \"away\"\nagain");
    }));
    expectEq("<error>java.lang.IllegalStateException: window &lt;gone&gt; &amp; &quot;away&quot;&#10;again</error>",
        throwing.dump());
    AccessibilityNodeInfo root = new AccessibilityNodeInfo("root", 0, 0, 10, 10);
    AccessibilityNodeInfo child = new AccessibilityNodeInfo("child", 0, 0, 5, 5);
    child.boundsFailure = new IllegalStateException("stale");
    root.add(child);
    // A failure halfway through leaves nothing of the half-written tree.
    expectEq("<error>java.lang.IllegalStateException: stale</error>", server(root).dump());
    expectEq(1, AccessibilityNodeInfo.recycled);
  }

  private static void noWindowAndNoRotation() {
    DisplayManagerGlobal.rotation = () -> {
      throw new IllegalStateException("no display");
    };
    expectEq(HEAD + "0\"></hierarchy>", server(null).dump());
  }

  private static void theLineProtocol() throws Exception {
    AccessibilityNodeInfo root = new AccessibilityNodeInfo("root", 0, 0, 10, 10);
    String tree = server(root).dump();
    String[][] cases = {
      // input, expected output
      {"dump\n  hello \n dump\r\nquit\ndump\n",
       "ready\n" + tree + "\n<<end>>\n<<end>>\n" + tree + "\n<<end>>\n"},
      {"", "ready\n"},
      {"dump", "ready\n" + tree + "\n<<end>>\n"},
    };
    for (String[] c : cases) {
      ByteArrayOutputStream bytes = new ByteArrayOutputStream();
      PrintStream out = new PrintStream(bytes, false, "UTF-8");
      int status = server(root).serve(
          new ByteArrayInputStream(c[0].getBytes(StandardCharsets.UTF_8)), out);
      expectEq(0, status);
      expectEq(c[1], bytes.toString("UTF-8"));
    }
  }

  private static void connecting() throws Exception {
    UiAutomation automation = new UiAutomation(() -> null);
    UiAutomationShellWrapper.automation = automation;
    expect(UiServer.connect() == automation, "connect hands out the wrapper's automation");
    expectEq(Boolean.FALSE, UiAutomationShellWrapper.compressed);
    UiAutomationShellWrapper.connectFailure = new IllegalStateException("no automation");
    boolean threw = false;
    try {
      UiServer.connect();
    } catch (Exception e) {
      // Class files made from a dex declare no checked exceptions, so the
      // reflective wrapper is told apart here rather than in the catch.
      threw = e instanceof java.lang.reflect.InvocationTargetException
          && e.getCause() == UiAutomationShellWrapper.connectFailure;
    }
    expect(threw, "a failed connect ends the program before ready");
  }
}

package android.app;

import android.view.accessibility.AccessibilityNodeInfo;
import java.util.function.Supplier;

public class UiAutomation {
  private final Supplier<AccessibilityNodeInfo> source;

  public UiAutomation(Supplier<AccessibilityNodeInfo> source) {
    this.source = source;
  }

  public AccessibilityNodeInfo getRootInActiveWindow() {
    return source.get();
  }
}

package android.app;

import android.view.accessibility.AccessibilityNodeInfo;

public class UiAutomation {
  public AccessibilityNodeInfo getRootInActiveWindow() {
    throw new RuntimeException("Stub!");
  }
}

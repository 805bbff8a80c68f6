package android.view.accessibility;

import android.graphics.Rect;
import java.util.ArrayList;
import java.util.List;

/** A scripted view: fields set by the test, children possibly missing. */
public class AccessibilityNodeInfo {
  // How many child objects were handed out and given back, across all nodes.
  public static int obtained;
  public static int recycled;

  public CharSequence text;
  public String resourceId;
  public CharSequence className;
  public CharSequence packageName;
  public CharSequence desc;
  public boolean clickable;
  public boolean visible = true;
  public Rect bounds = new Rect();
  // Thrown from getBoundsInScreen when set: a view that vanished mid-walk.
  public RuntimeException boundsFailure;
  // A null entry stands for a child the system could not hand out.
  public final List<AccessibilityNodeInfo> children = new ArrayList<>();

  public AccessibilityNodeInfo() {}

  public AccessibilityNodeInfo(String className, int left, int top, int right, int bottom) {
    this.className = className;
    this.bounds = new Rect(left, top, right, bottom);
  }

  public AccessibilityNodeInfo add(AccessibilityNodeInfo child) {
    children.add(child);
    return this;
  }

  public void getBoundsInScreen(Rect outBounds) {
    if (boundsFailure != null) throw boundsFailure;
    outBounds.set(bounds.left, bounds.top, bounds.right, bounds.bottom);
  }

  public CharSequence getText() { return text; }
  public String getViewIdResourceName() { return resourceId; }
  public CharSequence getClassName() { return className; }
  public CharSequence getPackageName() { return packageName; }
  public CharSequence getContentDescription() { return desc; }
  public boolean isClickable() { return clickable; }
  public boolean isVisibleToUser() { return visible; }
  public int getChildCount() { return children.size(); }

  public AccessibilityNodeInfo getChild(int index) {
    AccessibilityNodeInfo child = children.get(index);
    if (child != null) obtained++;
    return child;
  }

  public void recycle() { recycled++; }
}
